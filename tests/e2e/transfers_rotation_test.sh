#!/usr/bin/env bash
# End to end: the exporter (argument 1) reads the transfer log of a real ProFTPD that logrotate
# rotates twice (create, compress with delaycompress, no postrotate, no restart) while one session
# stays logged in. That session keeps the descriptor of the file it opened and writes its later
# transfers into it: renamed to xferlog.1 after the first rotation, renamed again, compressed and
# deleted at the second. Sessions started after a rotation write the new file. The transfer
# counters and byte totals must equal what every session moved.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: transfers_rotation_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
command -v logrotate >/dev/null || { e2e_log "SKIP: logrotate not installed"; exit 0; }
trap e2e_cleanup EXIT
e2e_start_proftpd
xferlog=$E2E_DIR/xferlog
e2e_start_exporter "$binary" --transfer_log "$xferlog"

head -c 4096 /dev/urandom >"$E2E_DIR/home/down.bin"
chown 65534:65534 "$E2E_DIR/home/down.bin"
cat >"$E2E_DIR/logrotate.conf" <<CONF
$xferlog {
  rotate 5
  create 0644 root root
  compress
  delaycompress
  missingok
}
CONF
rotate() {
  logrotate -f -s "$E2E_DIR/logrotate.state" "$E2E_DIR/logrotate.conf" ||
    e2e_fail "logrotate failed"
}

uploads=0 upload_bytes=0 downloads=0
# On the session of fds 3 and 4 in this shell.
upload() {
  e2e_stor "$1" "$2"
  uploads=$(( uploads + 1 )) upload_bytes=$(( upload_bytes + $2 ))
}
download() {
  e2e_retr down.bin 4096
  downloads=$(( downloads + 1 ))
}
login() {
  exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT"
  e2e_ftp_reply 220 && e2e_ftp_cmd "USER $E2E_USER" 331 && e2e_ftp_cmd "PASS $E2E_PASS" 230 ||
    e2e_fail "login failed: ${E2E_FTP_TEXT:-}"
}
# A session of its own, started now, in a subshell: its fds 3 and 4 are not the held session's.
# The counts it adds are passed back on standard output.
short_session() {
  (
    login
    "$@"
    e2e_ftp_cmd QUIT 221 || true
    exec 3<&-
    printf '%s %s %s\n' "$uploads" "$upload_bytes" "$downloads"
  )
}
# Runs short_session and takes over its counts.
run_short_session() {
  local counts
  counts=$(short_session "$@") || e2e_fail "a short session failed"
  read -r uploads upload_bytes downloads <<<"$counts"
}

totals_are() {
  scrape=$(e2e_scrape) || return 1
  [[ $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="upload"}') == "$uploads" &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="download"}') == "$downloads" &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="upload"}') == 0 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="download"}') == 0 &&
     $(e2e_value "$scrape" 'proftpd_transfer_bytes_total{direction="upload"}') == "$upload_bytes" &&
     $(e2e_value "$scrape" 'proftpd_transfer_bytes_total{direction="download"}') == $(( downloads * 4096 )) &&
     $(e2e_value "$scrape" proftpd_exporter_transfer_log_unreadable_lines_total) == 0 &&
     $(e2e_value "$scrape" proftpd_exporter_transfer_log_unread_bytes) == 0 ]]
}
scrape=""
check() {
  if ! e2e_wait 20 totals_are; then
    e2e_log "transfer logs:"; ls -li "$E2E_DIR"/xferlog* >&2 || true
    e2e_log "last scrape:"; grep '^proftpd_transfer' <<<"$scrape" >&2 || true
    e2e_fail "$1: the transfer series do not match $uploads uploads of $upload_bytes bytes and $downloads downloads"
  fi
}

login  # the held session
upload held0.bin 1000
check "before any rotation"

rotate
[[ -f $xferlog.1 && -f $xferlog ]] || e2e_fail "logrotate did not rename and create: $(ls "$E2E_DIR")"
upload held1.bin 2000
# The shape under test: the held session wrote into the renamed file, not the new one.
e2e_wait 10 grep -q held1.bin "$xferlog.1" && ! grep -q held1.bin "$xferlog" ||
  e2e_fail "the held session did not write into the renamed file: $(cat "$xferlog"*)"
check "the held session after the first rotation"
run_short_session upload new1.bin 500
e2e_wait 10 grep -q new1.bin "$xferlog" || e2e_fail "a new session did not write the new file"
download
check "a new session and the held one after the first rotation"

rotate
[[ -f $xferlog.2.gz && ! -e $xferlog.2 ]] || e2e_fail "logrotate did not compress: $(ls "$E2E_DIR")"
download
upload held2.bin 3000
run_short_session download
check "the held session writing its deleted file after the second rotation"
e2e_ftp_cmd QUIT 221 || true
exec 3<&-
check "after the held session ended"
e2e_log "PASS ($uploads uploads, $downloads downloads over two rotations)"
