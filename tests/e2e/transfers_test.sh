#!/usr/bin/env bash
# End to end: the exporter (argument 1) reads the transfer log of a real ProFTPD. One FTP session
# uploads three files and downloads two of known sizes, deletes one, then aborts a paced download
# midway; the transfer counters and byte totals must equal what was moved (for the aborted
# download, the bytes ProFTPD logged), the deletion counted apart with none of its bytes.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: transfers_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
trap e2e_cleanup EXIT
e2e_start_proftpd
xferlog=$E2E_DIR/xferlog
e2e_start_exporter "$binary" --transfer_log "$xferlog"

uploads=(1000 65536 300001)
downloads=(4096 250000)
for i in 0 1; do
  head -c "${downloads[i]}" /dev/urandom >"$E2E_DIR/home/down$i.bin"
done
chown 65534:65534 "$E2E_DIR"/home/down*.bin

# One logged-in session on fds 3 (control) and 4 (data), in this shell.
exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT"
e2e_ftp_reply 220 && e2e_ftp_cmd "USER $E2E_USER" 331 && e2e_ftp_cmd "PASS $E2E_PASS" 230 ||
  e2e_fail "login failed: ${E2E_FTP_TEXT:-}"
for i in 0 1 2; do
  e2e_ftp_transfer "" "STOR up$i.bin" || e2e_fail "STOR up$i.bin: ${E2E_FTP_TEXT:-}"
  head -c "${uploads[i]}" /dev/urandom >&4
  exec 4>&-
  e2e_ftp_reply 226 || e2e_fail "STOR up$i.bin did not complete: ${E2E_FTP_TEXT:-}"
done
for i in 0 1; do
  e2e_ftp_transfer "" "RETR down$i.bin" || e2e_fail "RETR down$i.bin: ${E2E_FTP_TEXT:-}"
  got=$(timeout 20 cat <&4 | wc -c)
  exec 4<&-
  e2e_ftp_reply 226 || e2e_fail "RETR down$i.bin did not complete: ${E2E_FTP_TEXT:-}"
  (( got == downloads[i] )) || e2e_fail "RETR down$i.bin gave $got bytes, not ${downloads[i]}"
done
# A deletion: ProFTPD logs it with the file's size, which is no transfer's bytes.
e2e_ftp_cmd "DELE up2.bin" 250 || e2e_fail "DELE up2.bin: ${E2E_FTP_TEXT:-}"
# The paced download from slow/ runs for minutes; take some of it and abort.
e2e_ftp_transfer "" "RETR slow/big.bin" || e2e_fail "RETR slow/big.bin: ${E2E_FTP_TEXT:-}"
timeout 20 head -c 131072 <&4 >/dev/null || e2e_fail "the paced download gave no data"
printf 'ABOR\r\n' >&3
exec 4<&-
# 426 for the transfer, then 226 for the ABOR itself; the log line is what counts.
for (( n = 0; n < 3; n++ )); do e2e_ftp_reply 2 && break; done
e2e_ftp_cmd QUIT 221 || true
exec 3<&-

logged() { [[ -f $xferlog ]] && (( $(wc -l <"$xferlog") >= 7 )); }
e2e_wait 20 logged || e2e_fail "ProFTPD did not log six transfers and a deletion: $(cat "$xferlog" 2>&1)"
aborted=$(awk '$NF == "i" && $(NF-6) == "o" { print $8 }' "$xferlog")
[[ $aborted =~ ^[0-9]+$ ]] && (( aborted >= 131072 && aborted < 64 * 1024 * 1024 )) ||
  e2e_fail "no aborted download with a plausible size in the log: $(cat "$xferlog")"

expected() {
  scrape=$(e2e_scrape) || return 1
  [[ $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="upload"}') == 3 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="upload"}') == 0 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="complete",direction="download"}') == 2 &&
     $(e2e_value "$scrape" 'proftpd_transfers_total{completion="incomplete",direction="download"}') == 1 &&
     $(e2e_value "$scrape" proftpd_deletions_total) == 1 &&
     $(e2e_value "$scrape" 'proftpd_transfer_bytes_total{direction="upload"}') == $(( uploads[0] + uploads[1] + uploads[2] )) &&
     $(e2e_value "$scrape" 'proftpd_transfer_bytes_total{direction="download"}') == $(( downloads[0] + downloads[1] + aborted )) &&
     $(e2e_value "$scrape" 'proftpd_transfer_duration_seconds_count{direction="download"}') == 3 &&
     $(e2e_value "$scrape" proftpd_exporter_transfer_log_unreadable_lines_total) == 0 &&
     $(e2e_value "$scrape" proftpd_exporter_transfer_log_readable) == 1 &&
     $(e2e_value "$scrape" proftpd_exporter_transfer_log_unread_bytes) == 0 ]]
}
scrape=""
if ! e2e_wait 20 expected; then
  e2e_log "transfer log:"; cat "$xferlog" >&2
  e2e_log "last scrape:"; grep '^proftpd_transfer' <<<"$scrape" >&2 || true
  e2e_fail "the transfer series do not match what was moved"
fi
e2e_log "PASS (aborted download: $aborted bytes logged)"
