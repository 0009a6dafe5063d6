#!/usr/bin/env bash
# Harness for end-to-end tests against a real ProFTPD on 127.0.0.1: start the daemon with a
# private configuration, open FTP sessions that hold a state (idle, authenticating, a slow
# download, a stalled upload), start the exporter, scrape it. Source it from a test; call e2e_cleanup from an EXIT trap.
#
# ProFTPD's plain `ftpwho` reads the compiled-in scoreboard /run/proftpd.scoreboard, so only one
# such daemon can run per machine: a lock serialises the tests, and a live daemon that owns the
# scoreboard stops the test instead of being disturbed. Every process started here is stopped by
# its PID (sessions by their own process group); every wait is bounded.

E2E_HOST=127.0.0.1
E2E_USER=e2euser
E2E_PASS=e2epass
E2E_RATE_KB=64                       # KiB/s of downloads from slow/
E2E_SCOREBOARD=/run/proftpd.scoreboard
E2E_LOCK=/run/lock/quay-meter-proftpd-e2e.lock
E2E_DIR=""
E2E_FTP_PORT=""
E2E_PROFTPD_PID=""
E2E_EXPORTER_PID=""
E2E_EXPORTER_PORT=""
E2E_SESSION_PIDS=()

e2e_log() { printf 'e2e: %s\n' "$*" >&2; }
e2e_fail() { e2e_log "FAIL: $*"; exit 1; }

# Exits 0 with a note when the machine cannot run the test at all.
e2e_require() {
  local tool
  if [[ $(id -u) -ne 0 ]]; then e2e_log "SKIP: needs root (ProFTPD scoreboard in /run)"; exit 0; fi
  for tool in proftpd ftpwho ftpasswd curl setsid flock; do
    command -v "$tool" >/dev/null || { e2e_log "SKIP: $tool not installed"; exit 0; }
  done
}

# True while PID runs; a zombie counts as gone.
e2e_alive() {
  local stat
  [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

e2e_port_answers() { timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$E2E_HOST" "$1" 2>/dev/null; }

# A port on which nothing answers, and the COUNT-1 after it as well, from 20000 up to the
# kernel's ephemeral range: a port in that range may be held by an outgoing connection, which
# no probe sees but which makes binding it fail.
e2e_free_port() {
  local count=${1:-1} try base i busy low=32768 high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  (( low > 21000 )) || low=32768
  for (( try = 0; try < 50; try++ )); do
    base=$(( 20000 + RANDOM % (low - 20000 - count) ))
    busy=0
    for (( i = 0; i < count; i++ )); do
      if e2e_port_answers $(( base + i )); then busy=1; break; fi
    done
    (( busy )) || { printf '%s\n' "$base"; return 0; }
  done
  e2e_fail "no free port found"
}

# Polls COMMAND every 0.2 s until it succeeds, at most SECONDS.
e2e_wait() {
  local seconds=$1 i; shift
  for (( i = 0; i < seconds * 5; i++ )); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# Stops PID with SIGTERM, then SIGKILL after a bounded wait. With "group", signals its group.
e2e_stop_pid() {
  local pid=$1 target=$1 i
  [[ ${2:-} == group ]] && target=-$1
  e2e_alive "$pid" || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM -- "$target" 2>/dev/null || true
  for (( i = 0; i < 50; i++ )); do e2e_alive "$pid" || break; sleep 0.1; done
  if e2e_alive "$pid"; then kill -KILL -- "$target" 2>/dev/null || true; fi
  wait "$pid" 2>/dev/null || true
}

e2e_cleanup() {
  local pid
  set +e  # clean up as much as possible, whatever fails
  for pid in "${E2E_SESSION_PIDS[@]}"; do e2e_stop_pid "$pid" group; done
  [[ -n $E2E_EXPORTER_PID ]] && e2e_stop_pid "$E2E_EXPORTER_PID"
  if [[ -n $E2E_PROFTPD_PID ]]; then
    e2e_stop_pid "$E2E_PROFTPD_PID"
    # After a kill the scoreboard stays behind; it is ours to remove.
    rm -f -- "$E2E_SCOREBOARD" "$E2E_SCOREBOARD.lck"
  fi
  if [[ -n $E2E_DIR && -z ${QM_KEEP_TEST_DIRS:-} ]]; then rm -rf -- "$E2E_DIR"; fi
  return 0
}

# Starts ProFTPD; sets E2E_DIR, E2E_FTP_PORT, E2E_PROFTPD_PID.
e2e_start_proftpd() {
  exec 8>"$E2E_LOCK"
  flock -w 180 8 || e2e_fail "another end-to-end test holds $E2E_LOCK"
  if [[ -e $E2E_SCOREBOARD ]]; then
    local owner
    owner=$(timeout 5 ftpwho 2>/dev/null | sed -n '1s/^standalone FTP daemon \[\([0-9]*\)\].*/\1/p')
    if [[ -n $owner ]] && e2e_alive "$owner"; then
      e2e_fail "a ProFTPD (pid $owner) already owns $E2E_SCOREBOARD; stop it first"
    fi
    rm -f -- "$E2E_SCOREBOARD" "$E2E_SCOREBOARD.lck"
  fi

  E2E_DIR=$(mktemp -d /tmp/qm-e2e-XXXXXX)
  chmod 755 "$E2E_DIR"
  mkdir -p "$E2E_DIR/home/slow" "$E2E_DIR/log"
  truncate -s 64M "$E2E_DIR/home/slow/big.bin"   # sparse; at 64 KiB/s it outlasts the test
  chown -R 65534:65534 "$E2E_DIR/home"
  printf '%s' "$E2E_PASS" | ftpasswd --passwd --stdin --sha512 --file="$E2E_DIR/ftpd.passwd" \
      --name="$E2E_USER" --uid=65534 --gid=65534 --home="$E2E_DIR/home" --shell=/bin/false \
      >"$E2E_DIR/ftpasswd.log" 2>&1 || e2e_fail "ftpasswd failed: $(cat "$E2E_DIR/ftpasswd.log")"
  ftpasswd --group --file="$E2E_DIR/ftpd.group" --name=e2egroup --gid=65534 \
      --member="$E2E_USER" >>"$E2E_DIR/ftpasswd.log" 2>&1 || e2e_fail "ftpasswd --group failed"
  chmod 600 "$E2E_DIR/ftpd.passwd" "$E2E_DIR/ftpd.group"

  E2E_FTP_PORT=$(e2e_free_port 1)
  local pasv
  pasv=$(e2e_free_port 10)
  cat >"$E2E_DIR/proftpd.conf" <<CONF
ServerName            "quay_meter e2e"
ServerType            standalone
UseIPv6               off
DefaultAddress        $E2E_HOST
SocketBindTight       on
Port                  $E2E_FTP_PORT
PassivePorts          $pasv $((pasv + 9))
MaxInstances          16
User                  nobody
Group                 nogroup
Umask                 022
UseReverseDNS         off
WtmpLog               off
ScoreboardFile        $E2E_SCOREBOARD
PidFile               $E2E_DIR/proftpd.pid
DelayEngine           off
ControlsEngine        off
AuthOrder             mod_auth_file.c
AuthUserFile          $E2E_DIR/ftpd.passwd
AuthGroupFile         $E2E_DIR/ftpd.group
AuthPAM               off
RequireValidShell     off
DefaultRoot           ~
<Directory $E2E_DIR/home/slow>
  TransferRate RETR $E2E_RATE_KB
</Directory>
CONF
  proftpd -t -c "$E2E_DIR/proftpd.conf" >"$E2E_DIR/proftpd-check.out" 2>&1 ||
    e2e_fail "proftpd refused its configuration: $(cat "$E2E_DIR/proftpd-check.out")"
  # -n keeps the master in the foreground, so $! is the daemon itself.
  proftpd -n -c "$E2E_DIR/proftpd.conf" >"$E2E_DIR/proftpd.out" 2>&1 </dev/null &
  E2E_PROFTPD_PID=$!
  e2e_wait 20 e2e_port_answers "$E2E_FTP_PORT" ||
    e2e_fail "ProFTPD did not answer on port $E2E_FTP_PORT: $(tail -n 20 "$E2E_DIR/proftpd.out")"
}

# ------------------------------------------------------------------ FTP sessions --
# A minimal FTP client on bash's /dev/tcp: fd 3 is the control connection, fd 4 the data one.
e2e_ftp_reply() {
  local want=$1 line n
  for (( n = 0; n < 100; n++ )); do
    IFS= read -r -t 10 line <&3 || return 1
    line=${line%$'\r'}
    if [[ $line =~ ^([0-9]{3})( |$) ]]; then
      E2E_FTP_TEXT=$line
      [[ ${BASH_REMATCH[1]} == "$want"* ]]
      return
    fi
  done
  return 1
}

e2e_ftp_cmd() { printf '%s\r\n' "$1" >&3 && e2e_ftp_reply "$2"; }

# Opens a passive data connection as fd 4 in directory DIR (of the home; "" for the home itself)
# and sends COMMAND, which must answer 150 (the transfer starts).
e2e_ftp_transfer() {
  local dir=$1 command=$2
  e2e_ftp_cmd "TYPE I" 200 || return 1
  if [[ -n $dir ]]; then e2e_ftp_cmd "CWD $dir" 250 || return 1; fi
  e2e_ftp_cmd PASV 227 || return 1
  [[ $E2E_FTP_TEXT =~ \(([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+)\) ]] || return 1
  exec 4<>"/dev/tcp/$E2E_HOST/$(( BASH_REMATCH[5] * 256 + BASH_REMATCH[6] ))" &&
    e2e_ftp_cmd "$command" 150
}

# Runs in its own process group (started by e2e_session): gets into the state of KIND and holds
# it until stopped. idle: logged in, doing nothing. authenticating: USER sent, PASS never.
# download: a RETR that the server paces. upload: a STOR whose data connection stays open after
# its first bytes.
e2e_session_main() {
  local kind=$1 status=$2
  E2E_FTP_PORT=$3
  exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT" && e2e_ftp_reply 220 &&
    e2e_ftp_cmd "USER $E2E_USER" 331 || { echo failed >"$status"; exit 1; }
  if [[ $kind != authenticating ]]; then
    e2e_ftp_cmd "PASS $E2E_PASS" 230 || { echo failed >"$status"; exit 1; }
  fi
  case $kind in
    download)
      e2e_ftp_transfer slow "RETR big.bin" || { echo failed >"$status"; exit 1; }
      echo ready >"$status"
      exec cat <&4 >/dev/null   # the server paces it; the test ends it long before the end
      ;;
    upload)
      e2e_ftp_transfer "" "STOR upload.bin" && printf 'first bytes' >&4 ||
        { echo failed >"$status"; exit 1; }
      ;;
  esac
  echo ready >"$status"
  exec sleep 300   # holds fds 3 and 4 open
}

# Starts a session of KIND (idle, authenticating, download or upload) and waits until it is in its
# state.
e2e_session() {
  local kind=$1 status
  status=$E2E_DIR/session-${#E2E_SESSION_PIDS[@]}.status
  setsid bash -c 'source "$0"; e2e_session_main "$@"' "$(readlink -f -- "${BASH_SOURCE[0]}")" \
    "$kind" "$status" "$E2E_FTP_PORT" </dev/null >"$status.log" 2>&1 &
  E2E_SESSION_PIDS+=("$!")
  e2e_wait 20 grep -q '^\(ready\|failed\)$' "$status" 2>/dev/null ||
    e2e_fail "the $kind session did not get ready"
  grep -q '^ready$' "$status" || e2e_fail "the $kind session failed"
}

# ----------------------------------------------------------------------- exporter --
# Starts BINARY with a configuration on a free loopback port; the real ftpwho is on its PATH.
# Arguments after BINARY are handed to it as further flags.
e2e_start_exporter() {
  local binary=$1; shift
  E2E_EXPORTER_PORT=$(e2e_free_port 1)
  cat >"$E2E_DIR/quay-meter.yaml" <<CONF
address: $E2E_HOST
port: $E2E_EXPORTER_PORT
log:
  level: debug
  log_path: $E2E_DIR/log/quay-meter.log
CONF
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "$binary" --config "$E2E_DIR/quay-meter.yaml" "$@" \
    >"$E2E_DIR/exporter.out" 2>"$E2E_DIR/exporter.err" </dev/null &
  E2E_EXPORTER_PID=$!
  e2e_wait 20 e2e_exporter_listens_or_ended
  e2e_alive "$E2E_EXPORTER_PID" && e2e_port_answers "$E2E_EXPORTER_PORT" ||
    e2e_fail "the exporter did not listen: $(tail -n 20 "$E2E_DIR/exporter.err")"
}

e2e_exporter_listens_or_ended() {
  ! e2e_alive "$E2E_EXPORTER_PID" || e2e_port_answers "$E2E_EXPORTER_PORT"
}

e2e_scrape() { curl -sS --max-time 10 "http://$E2E_HOST:$E2E_EXPORTER_PORT/metrics"; }

# The value of one series (name with labels, exactly as exposed) in a scrape, as a plain number
# (1, not 1.0); nothing when the series is absent.
e2e_value() {
  awk -v series="$2" 'substr($0, 1, 1) != "#" && $1 == series { print $2 + 0; exit }' <<<"$1"
}
