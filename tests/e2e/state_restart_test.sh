#!/usr/bin/env bash
# End to end: the exporter (argument 1) follows the transfer log and the system log of a real
# ProFTPD with --state_file, and is stopped and started again while FTP sessions upload, download
# and fail to log in, before each stop, while it is down and after each start. It is stopped once
# with SIGTERM and once with SIGKILL. While it is down, real logrotate rotates both logs once by
# rename and create (the daemon is sent SIGHUP to reopen its system log; a session held open
# across the rotation goes on writing the renamed transfer log) and once by copytruncate; while it
# runs, once more by copytruncate, with transfers and failed logins written after its last scrape
# and before the rotation. After each start, once the scrapes settle, and at the end, the counts
# and bytes by direction, the logins and the failed logins equal exactly what the clients did; no
# scraped counter ever goes down from one scrape to the next, across the restarts too.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: state_restart_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
command -v logrotate >/dev/null || { e2e_log "SKIP: logrotate not installed"; exit 0; }
trap e2e_cleanup EXIT

# At info the system log has the successful logins as well as the failed ones.
ftpd_extra_conf() {
  cat <<CONF
SystemLog         $FTPD_DIR/proftpd.log
SyslogLevel       info
CONF
}

# The daemon, not the foreground ProFTPD, writes its SystemLog file.
e2e_start_proftpd_daemon

xferlog=$E2E_DIR/xferlog
syslog=$E2E_DIR/proftpd.log
state=$E2E_DIR/quay-meter.state
head -c 4096 /dev/urandom >"$E2E_DIR/home/down.bin"
chown 65534:65534 "$E2E_DIR/home/down.bin"

# ------------------------------------------------------------------------- rotation --
# The daemon holds its system log open from its start: after a rename it must be told to open the
# path again, as a packaged logrotate rule does. Sessions open the transfer log themselves.
cat >"$E2E_DIR/logrotate-create.conf" <<CONF
$xferlog {
  rotate 5
  create 0644 root root
  missingok
}
$syslog {
  rotate 5
  create 0640 root root
  missingok
  postrotate
    kill -HUP "\$(cat $E2E_DIR/proftpd.pid)"
  endscript
}
CONF
cat >"$E2E_DIR/logrotate-copytruncate.conf" <<CONF
$xferlog $syslog {
  rotate 5
  copytruncate
  missingok
}
CONF
rotate() {
  logrotate -f -s "$E2E_DIR/logrotate.state" "$E2E_DIR/logrotate-$1.conf" ||
    e2e_fail "logrotate ($1) failed"
}

# ------------------------------------------------------------------ what was done --
uploads=0 upload_bytes=0 downloads=0 logins=0 failures=0
upload_prefix=up

login() {
  exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT"
  e2e_ftp_reply 220 && e2e_ftp_cmd "USER $E2E_USER" 331 && e2e_ftp_cmd "PASS $E2E_PASS" 230 ||
    e2e_fail "login failed: ${E2E_FTP_TEXT:-}"
  logins=$(( logins + 1 ))
}
# On the session of fds 3 and 4 in this shell. Each upload has a name of its own (ProFTPD does
# not overwrite) and a size of its own, so that a line counted twice or lost shows in the bytes.
upload() {
  local name=$upload_prefix$(( uploads + 1 )).bin size=$(( 1000 + 137 * uploads ))
  e2e_stor "$name" "$size"
  uploads=$(( uploads + 1 )) upload_bytes=$(( upload_bytes + size ))
  last_upload=$name
}
download() {
  e2e_retr down.bin 4096
  downloads=$(( downloads + 1 ))
}
# A session of its own, in a subshell (its fds 3 and 4 are not the held session's): logs in, runs
# the given steps, quits. The counts it adds come back on standard output.
short_session() {
  local counts
  counts=$(
    login
    for step in "$@"; do "$step"; done
    e2e_ftp_cmd QUIT 221 || true
    exec 3<&-
    printf '%s %s %s %s %s\n' "$uploads" "$upload_bytes" "$downloads" "$logins" "$failures"
  ) || e2e_fail "a short session failed"
  read -r uploads upload_bytes downloads logins failures <<<"$counts"
}
# A login refused for a wrong password, on a connection of its own.
failed_login() {
  (
    exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT"
    e2e_ftp_reply 220 && e2e_ftp_cmd "USER $E2E_USER" 331 && e2e_ftp_cmd "PASS wrong" 530 ||
      e2e_fail "a wrong password was not refused: ${E2E_FTP_TEXT:-}"
    e2e_ftp_cmd QUIT 221 || true
  ) || exit 1
  failures=$(( failures + 1 ))
}

# Lines ProFTPD has written, over every generation of the log (none is compressed or deleted, and
# after a copytruncate the truncated file no longer holds what the copy does).
xfer_lines() { cat "$xferlog"* | wc -l; }
failure_lines() { cat "$syslog"* | grep -c 'USER .* (Login failed): Incorrect password' || true; }
# A line ProFTPD writes as a transfer or a login ends may follow the client's last reply by a
# moment; before a rotation copies and truncates, every line the clients caused is on disk, so that
# the copy is certain to hold the lines written after the exporter's last scrape.
# Those from before the exporter's first run are not counted by it, but are in the files.
history_transfers=0 history_failures=0
on_disk() {
  (( $(xfer_lines) == history_transfers + uploads + downloads &&
     $(failure_lines) == history_failures + failures ))
}
wait_on_disk() {
  e2e_wait 20 on_disk || e2e_fail "ProFTPD did not log all transfers and failed logins:" \
    "$(xfer_lines) transfer lines and $(failure_lines) failed logins on disk"
}

# ------------------------------------------------------------------------ exporter --
starts=0
start_exporter() {
  starts=$(( starts + 1 ))
  e2e_start_exporter "$binary" --transfer_log "$xferlog" --system_log "$syslog" \
    --state_file "$state"
}
# Keeps the standard error of each run, for the report of a failure.
keep_stderr() { cp -- "$E2E_DIR/exporter.err" "$E2E_DIR/exporter.$starts.err" 2>/dev/null || true; }
exporter_gone() { ! e2e_alive "$1"; }
stop_exporter() {
  local signal=$1 pid=$E2E_EXPORTER_PID rc=0 gone=1
  # Bash reports a child that a signal ended on its standard error as it reaps it ("Killed"): not
  # news here, so that stream is set aside until the exporter is reaped.
  exec 9>&2 2>/dev/null
  if kill "-$signal" "$pid" && e2e_wait 20 exporter_gone "$pid"; then
    wait "$pid" || rc=$?
  else
    gone=0
  fi
  exec 2>&9 9>&-
  (( gone )) || e2e_fail "the exporter ($pid) did not end on SIG$signal"
  E2E_EXPORTER_PID=""
  keep_stderr
  if [[ $signal == TERM ]] && (( rc != 0 )); then
    e2e_fail "the exporter ended with status $rc on SIGTERM: $(tail -n 20 "$E2E_DIR/exporter.err")"
  fi
  [[ -s $state ]] || e2e_fail "no state file after the exporter's run: $(ls -la "$E2E_DIR")"
}

# ---------------------------------------------------------------------- the scrapes --
series=(
  'proftpd_transfers_total{completion="complete",direction="upload"}'
  'proftpd_transfers_total{completion="complete",direction="download"}'
  'proftpd_transfers_total{completion="incomplete",direction="upload"}'
  'proftpd_transfers_total{completion="incomplete",direction="download"}'
  'proftpd_transfer_bytes_total{direction="upload"}'
  'proftpd_transfer_bytes_total{direction="download"}'
  'proftpd_login_failures_total{reason="incorrect_password"}'
  'proftpd_login_failures_total{reason="no_such_user"}'
  'proftpd_login_failures_total{reason="other"}'
  'proftpd_logins_total{kind="user"}'
  proftpd_exporter_transfer_log_unreadable_lines_total
  proftpd_exporter_system_log_unreadable_lines_total
)
declare -A last=()  # the value of each counter in the last scrape, whichever run answered it
scrape=""
got=""

wanted() {
  printf '%s\n' \
    "${series[0]} $uploads" "${series[1]} $downloads" "${series[2]} 0" "${series[3]} 0" \
    "${series[4]} $upload_bytes" "${series[5]} $(( downloads * 4096 ))" \
    "${series[6]} $failures" "${series[7]} 0" "${series[8]} 0" "${series[9]} $logins" \
    "${series[10]} 0" "${series[11]} 0" \
    'proftpd_exporter_transfer_log_readable 1' 'proftpd_exporter_transfer_log_unread_bytes 0' \
    'proftpd_exporter_system_log_readable 1' 'proftpd_exporter_system_log_unread_bytes 0'
}

report() {
  e2e_log "logs:"; ls -li "$E2E_DIR"/xferlog* "$E2E_DIR"/proftpd.log* "$state"* >&2 || true
  e2e_log "wanted:"; wanted >&2
  e2e_log "last scrape:"; printf '%s\n' "$got" >&2
  e2e_log "the exporter's standard error (run $starts, without its debug lines of ftpwho's report):"
  grep -v '^[0-9/]* [0-9:]* Parsed ' "$E2E_DIR/exporter.err" | tail -n 40 >&2 || true
  e2e_fail "$1"
}

# Scrapes once and checks that no counter went down since the previous scrape; sets got to the
# series the test checks, as "name value" lines.
scrape_once() {
  local name value
  scrape=$(e2e_scrape) || return 1
  got=""
  for name in "${series[@]}" proftpd_exporter_transfer_log_readable \
              proftpd_exporter_transfer_log_unread_bytes proftpd_exporter_system_log_readable \
              proftpd_exporter_system_log_unread_bytes; do
    value=$(e2e_value "$scrape" "$name")
    [[ -n $value ]] || report "the scrape has no $name"
    got+="$name $value"$'\n'
  done
  got=${got%$'\n'}
  for name in "${series[@]}"; do
    value=$(e2e_value "$scrape" "$name")
    if [[ -n ${last[$name]:-} ]] && (( value < last[$name] )); then
      report "$name went down from ${last[$name]} to $value (run $starts)"
    fi
    last[$name]=$value
  done
}

# True once a scrape shows exactly what was done. A counter above what was done can only stay
# above (none goes down), so it fails at once: a line counted twice.
settled() {
  local name want value
  scrape_once || return 1
  while read -r name want; do
    value=$(e2e_value "$scrape" "$name")
    if [[ $name == *_total* && $name != *unread_bytes ]] && (( value > want )); then
      report "$name is $value, above the $want the clients caused"
    fi
  done < <(wanted)
  [[ $got == "$(wanted)" ]]
}
check() {
  e2e_wait 20 settled ||
    report "$1: the scrapes do not show $uploads uploads of $upload_bytes bytes, $downloads downloads, $logins logins and $failures failed logins"
  e2e_log "$1: $uploads uploads, $downloads downloads, $logins logins, $failures failed logins"
}

# ------------------------------------------------------------ first run, then SIGTERM --
# The logs have a history before the exporter's first run, with no state saved yet: it is not
# counted, only what comes after the start.
upload_prefix=history
short_session upload download
failed_login
wait_on_disk
history_transfers=$(( uploads + downloads )) history_failures=$failures
uploads=0 upload_bytes=0 downloads=0 logins=0 failures=0 upload_prefix=up
start_exporter
check "first start"
login  # the held session, on fds 3 and 4 of this shell, open to the end
upload
short_session download upload
failed_login
check "first run"
# Written after the last scrape: only the saved offset brings them to the next run.
upload
short_session upload
failed_login
failed_login
wait_on_disk
stop_exporter TERM

# ------------------------- down: transfers, a rename-and-create rotation, transfers --
short_session download
failed_login
upload
wait_on_disk
rotate create
[[ -f $xferlog.1 && -f $xferlog && -f $syslog.1 && -f $syslog ]] ||
  e2e_fail "logrotate did not rename and create: $(ls "$E2E_DIR")"
# The daemon opens its system log again on SIGHUP; until then new sessions write the renamed one.
# A probe's connection is logged at info, so a line in the new file says the daemon has.
reopened() { e2e_port_answers "$E2E_FTP_PORT"; [[ -s $syslog ]]; }
e2e_wait 20 reopened || e2e_fail "the daemon did not open its system log again after SIGHUP"
upload
# The shape under test: the held session writes the renamed file, not the new one.
e2e_wait 10 grep -q "/$last_upload " "$xferlog.1" && ! grep -q "/$last_upload " "$xferlog" ||
  e2e_fail "the held session did not write into the renamed file: $(cat "$xferlog"*)"
short_session upload download
failed_login
wait_on_disk

# ------------------------------------------------ second run, then SIGKILL --
start_exporter
check "after a rename-and-create rotation while down"
upload  # the held session, into the renamed file the new run took over from the saved state
short_session download
failed_login
check "second run"
short_session upload upload
upload
failed_login
wait_on_disk
stop_exporter KILL

# ------------------------------------------- down: a copytruncate rotation --
short_session upload
failed_login
wait_on_disk
rotate copytruncate
[[ -s $xferlog.1 && ! -s $xferlog && -s $syslog.1 ]] ||
  e2e_fail "logrotate did not copy and truncate: $(ls -l "$E2E_DIR")"
short_session download upload
upload
failed_login
wait_on_disk

# ------------------------- third run: a copytruncate while it runs, then SIGTERM --
start_exporter
check "after a copytruncate rotation while down"
short_session upload
failed_login
check "third run"
# Written after the last scrape and before the truncation: only the copy still holds them.
short_session upload download
upload
failed_login
failed_login
wait_on_disk
rotate copytruncate
short_session download
failed_login
check "after a copytruncate rotation while running"
upload
failed_login
wait_on_disk
stop_exporter TERM

# ----------------------------------------------------------- fourth run, to the end --
start_exporter
check "after the last start"
short_session upload download
upload
e2e_ftp_cmd QUIT 221 || true
exec 3<&-
failed_login
check "at the end"
e2e_log "PASS ($uploads uploads, $downloads downloads, $logins logins, $failures failed logins over $starts runs and three rotations)"
