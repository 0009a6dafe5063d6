#!/usr/bin/env bash
# End to end: `make demo`, handed the built exporter (argument 1) so that it neither installs nor
# builds, serves a real ProFTPD's live sessions on /metrics, renews a session that ends, and leaves
# nothing running and no directory behind when it is stopped: by SIGINT to its whole process group
# (what Ctrl-C in a terminal does) and by SIGTERM to make alone (which make passes on). A stale
# scoreboard is put back as it was found. A busy port stops it before it starts anything.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
repo=$(readlink -f -- "$here/../..")
binary=$(readlink -f -- "${1:?usage: demo_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
for tool in make python3; do
  command -v "$tool" >/dev/null || e2e_fail "$tool is not installed (scripts/install-deps)"
done

work=$(mktemp -d /tmp/qm-e2e-demo-XXXXXX)
job=""          # the make started here: leader of its own process group
demo_dir=""
listener=""
stale_sum=""    # checksum of the stale scoreboard this test made, while it is there

cleanup() {
  local status=$? role pid
  set +e
  trap '' PIPE
  if [[ -n $job ]] && e2e_alive "$job"; then
    kill -TERM -- "-$job" 2>/dev/null       # the demo stops what it started
    e2e_wait 30 job_ended
    e2e_alive "$job" && kill -KILL -- "-$job" 2>/dev/null
    wait "$job" 2>/dev/null
  fi
  if [[ -n $demo_dir && -f $work/pids ]]; then
    while read -r role pid; do e2e_stop_pid "$pid" group; done <"$work/pids"
  fi
  [[ -n $demo_dir ]] && rm -rf -- "$demo_dir"
  [[ -n $listener ]] && e2e_stop_pid "$listener"
  [[ -n $stale_sum ]] && remove_stale_scoreboard
  if (( status != 0 )) && [[ -f $work/demo.out ]]; then
    e2e_log "demo output (last lines):"
    tail -n 40 "$work/demo.out" >&2
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT

job_ended() { ! e2e_alive "$job"; }

# Leaves a scoreboard whose daemon is gone, as a killed ProFTPD does; only where there is none.
make_stale_scoreboard() {
  ftpd_lock 180 || e2e_fail "$FTPD_ERROR"
  if [[ -e $E2E_SCOREBOARD ]]; then exec 8>&-; return 1; fi
  local d
  d=$(mktemp -d "$work/stale-XXXXXX")
  chmod 755 "$work" "$d"
  ftpd_start "$d" || e2e_fail "$FTPD_ERROR"
  kill -KILL -- "-$FTPD_PID"
  e2e_wait 10 proftpd_gone || e2e_fail "the killed ProFTPD is still there"
  wait "$FTPD_PID" 2>/dev/null || true
  FTPD_PID=""
  rm -rf -- "$d"
  [[ -e $E2E_SCOREBOARD ]] || e2e_fail "the killed ProFTPD left no scoreboard"
  stale_sum=$(cat -- "$E2E_SCOREBOARD"* | md5sum)
  exec 8>&-
}
proftpd_gone() { ! e2e_alive "$FTPD_PID"; }

remove_stale_scoreboard() {
  ftpd_lock 60 || return 1
  if [[ $(cat -- "$E2E_SCOREBOARD"* 2>/dev/null | md5sum) == "$stale_sum" ]]; then
    rm -f -- "$E2E_SCOREBOARD" "$E2E_SCOREBOARD.lck"
  fi
  stale_sum=""
  exec 8>&-
}

# `make demo` in the background as a job of its own, so that it keeps SIGINT (a shell without job
# control starts background commands with SIGINT ignored) and has a process group to signal.
start_demo() {
  local port=$1
  set -m
  make -C "$repo" --no-print-directory demo DEMO_BIN="$binary" DEMO_PORT="$port" \
    >"$work/demo.out" 2>&1 </dev/null &
  job=$!
  set +m
}

demo_ready() { job_ended || grep -q '^demo: Ctrl-C stops' "$work/demo.out"; }

# "PID STARTTIME" of every live process (zombies left out) in the process groups given; a start
# time tells a process from a later one that got the same PID.
group_members() {
  local stat f pid rest pgrp
  for f in /proc/[0-9]*/stat; do
    { read -r stat <"$f"; } 2>/dev/null || continue
    pid=${f#/proc/}; pid=${pid%/stat}
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    pgrp=${fields[2]}
    [[ ${fields[0]} == Z ]] && continue  # ended, only not yet reaped by whoever inherited it
    for want in "$@"; do
      [[ $pgrp == "$want" ]] && printf '%s %s\n' "$pid" "${fields[19]}"
    done
  done
  return 0
}

still_running() {
  local pid start stat rest
  while read -r pid start; do
    { read -r stat <"/proc/$pid/stat"; } 2>/dev/null || continue
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    [[ ${fields[19]} == "$start" && ${fields[0]} != Z ]] && printf '%s\n' "$pid"
  done <"$1"
  return 0
}

sessions_shown() {
  scrape=$(curl -sS --max-time 10 "http://$E2E_HOST:$port/metrics") || return 1
  local state
  [[ $(e2e_value "$scrape" proftpd_up) == 1 && $(e2e_value "$scrape" proftpd_users) -ge 3 ]] ||
    return 1
  for state in idle RETR STOR '(authenticating)'; do
    [[ $(e2e_value "$scrape" "proftpd_connections{state=\"$state\"}") -ge 1 ]] || return 1
  done
}

# The demo's transfers session moves files and breaks a download off: the counters move.
transfers_shown() {
  scrape=$(curl -sS --max-time 10 "http://$E2E_HOST:$port/metrics") || return 1
  [[ $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="upload"}') -ge 1 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="download"}') -ge 1 ]]
}

pid_of() { awk -v role="$1" '$1 == role { print $2 }' "$demo_dir/pids"; }

idle_renewed() {
  local now
  now=$(pid_of session-idle)
  [[ -n $now && $now != "$1" ]] && e2e_alive "$now" && sessions_shown
}

# One run of the demo, stopped by SIGNAL sent to TARGET (group: the job's process group; make:
# the make process only).
run_case() {
  local signal=$1 target=$2 renew=$3
  e2e_log "case: $signal to the $target"
  local scoreboard_before=absent
  [[ -e $E2E_SCOREBOARD ]] && scoreboard_before=present
  start_demo "$port"
  e2e_wait 150 demo_ready
  job_ended && e2e_fail "make demo ended before it was ready"
  grep -q '^demo: Ctrl-C stops' "$work/demo.out" || e2e_fail "make demo did not get ready"
  if grep -q 'ProFTPD already runs here' "$work/demo.out"; then
    e2e_fail "a ProFTPD already runs on this machine; the demo test needs the scoreboard free"
  fi
  demo_dir=$(sed -n 's/^demo: state directory //p' "$work/demo.out")
  [[ -d $demo_dir ]] || e2e_fail "no state directory named in the output"
  local ftp_port
  ftp_port=$(sed -n 's|^demo: ProFTPD (pid [0-9]*) listens on ftp://[0-9.]*:\([0-9]*\)/.*|\1|p' \
    "$work/demo.out")
  [[ -n $ftp_port ]] || e2e_fail "the FTP port is not in the output"

  grep -qF "http://$E2E_HOST:$port/metrics" "$work/demo.out" || e2e_fail "/metrics is not shown"
  grep -qF "http://$E2E_HOST:$port/ " "$work/demo.out" || e2e_fail "/ is not shown"
  grep -qE '^ +proftpd_up 1$' "$work/demo.out" || e2e_fail "no sample with proftpd_up 1"

  scrape=""
  if ! e2e_wait 30 sessions_shown; then
    e2e_log "last scrape:"; printf '%s\n' "$scrape" >&2
    e2e_fail "the scrape did not show up 1, 3 users or more, and idle, RETR, STOR, (authenticating)"
  fi

  if ! e2e_wait 30 transfers_shown; then
    e2e_log "last scrape:"; printf '%s\n' "$scrape" >&2
    e2e_fail "the scrape did not show a finished upload and an aborted download"
  fi

  if (( renew )); then
    local old
    old=$(pid_of session-idle)
    e2e_alive "$old" || e2e_fail "the idle session's PID is not listed"
    kill -TERM -- "-$old"
    e2e_wait 40 idle_renewed "$old" || e2e_fail "the demo did not renew the ended idle session"
  fi

  # Everything the demo runs: the make's group (make, the demo script, the exporter), and the
  # groups of ProFTPD (with its session processes) and of each FTP client session.
  cp -- "$demo_dir/pids" "$work/pids"
  local groups=("$job") role pid
  while read -r role pid; do
    [[ $role == exporter ]] || groups+=("$pid")
  done <"$work/pids"
  (( ${#groups[@]} == 7 )) || e2e_fail "expected ProFTPD and five sessions in the pids file"
  group_members "${groups[@]}" >"$work/before"
  grep -q "^$(pid_of exporter) " "$work/before" ||
    e2e_fail "the exporter is not in the make's process group"

  case $target in
    group) kill "-$signal" -- "-$job" ;;
    make) kill "-$signal" -- "$job" ;;
  esac
  if ! e2e_wait 60 job_ended; then
    ps -eo pid,ppid,pgid,stat,wchan:24,args | awk -v g="$job" 'NR == 1 || $3 == g' >&2
    e2e_fail "make demo still runs 60 s after SIG$signal"
  fi
  wait "$job" 2>/dev/null || true
  job=""

  local left
  left=$(still_running "$work/before")
  [[ -z $left ]] ||
    e2e_fail "still running after the demo ended: $(ps -o pid=,args= -p "${left//$'\n'/,}")"
  group_members "${groups[@]}" >"$work/after"
  [[ ! -s $work/after ]] ||
    e2e_fail "new processes in the demo's groups: $(ps -o pid=,pgid=,args= -p "$(cut -d' ' -f1 "$work/after" | paste -sd,)")"
  [[ ! -e $demo_dir ]] || e2e_fail "the state directory $demo_dir is still there"
  demo_dir=""
  grep -q '^demo: removed ' "$work/demo.out" ||
    e2e_fail "the demo did not say it removed its directory"
  ! e2e_port_answers "$port" || e2e_fail "127.0.0.1:$port still answers"
  ! e2e_port_answers "$ftp_port" || e2e_fail "the FTP port $ftp_port still answers"
  if [[ $scoreboard_before == absent && -e $E2E_SCOREBOARD ]]; then
    e2e_fail "the demo left $E2E_SCOREBOARD behind"
  fi
  if [[ -n $stale_sum ]]; then
    grep -q '^demo: moved the stale scoreboard' "$work/demo.out" ||
      e2e_fail "the demo did not say it moved the stale scoreboard aside"
    [[ $(cat -- "$E2E_SCOREBOARD"* 2>/dev/null | md5sum) == "$stale_sum" ]] ||
      e2e_fail "the stale scoreboard did not come back as it was"
    remove_stale_scoreboard
  fi
}

# A busy port: a clear message, and nothing started.
listen_port=$(e2e_free_port 1)
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(120)' \
  "$listen_port" &
listener=$!
e2e_wait 10 e2e_port_answers "$listen_port" || e2e_fail "the listener on $listen_port did not start"
if make -C "$repo" --no-print-directory demo DEMO_BIN="$binary" DEMO_PORT="$listen_port" \
     >"$work/demo.out" 2>&1 </dev/null; then
  e2e_fail "make demo succeeded on a busy port"
fi
grep -qF "127.0.0.1:$listen_port is already in use" "$work/demo.out" ||
  e2e_fail "no clear message about the busy port: $(cat "$work/demo.out")"
! grep -qE 'state directory|ProFTPD \(pid' "$work/demo.out" || e2e_fail "the demo started things"
e2e_stop_pid "$listener"
listener=""

port=9108
if e2e_port_answers "$port"; then
  port=$(e2e_free_port 1)
  e2e_log "127.0.0.1:9108 is taken on this machine; the demo runs on $port"
fi
run_case INT group 1
make_stale_scoreboard || e2e_log "a scoreboard is there already; no stale one made for the next case"
run_case TERM make 0
e2e_log "PASS"
