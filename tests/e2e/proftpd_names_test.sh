#!/usr/bin/env bash
# End to end: file names that look like states do not decide a session's state. The exporter
# (argument 1) reads a real ProFTPD through the real ftpwho while one session uploads a file named
# "my idle file.bin" and another downloads one named "x (authenticating)": the scrape counts them
# under STOR and RETR, no state holds a file name, and the trace shows the names as arguments.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: proftpd_names_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

upload_name="my idle file.bin"
download_name="x (authenticating)"

e2e_require
trap e2e_cleanup EXIT
e2e_start_proftpd
e2e_named_transfer upload "$upload_name"
e2e_named_transfer download "$download_name"
e2e_start_exporter "$binary"

# ftpwho shows a transfer only once it runs: scrape until both are seen in their state.
expected() {
  scrape=$(e2e_scrape) || return 1
  [[ $(e2e_value "$scrape" proftpd_up) == 1 &&
     $(e2e_value "$scrape" proftpd_users) == 2 &&
     $(e2e_value "$scrape" 'proftpd_connections{state="STOR"}') == 1 &&
     $(e2e_value "$scrape" 'proftpd_connections{state="RETR"}') == 1 ]]
}
scrape=""
if ! e2e_wait 30 expected; then
  e2e_log "ftpwho says:"; ftpwho >&2 || true
  e2e_log "last scrape:"; printf '%s\n' "$scrape" >&2
  e2e_fail "the scrape did not show the upload under STOR and the download under RETR"
fi

# The names really reached ftpwho's report, so the test shows what it claims.
report=$(ftpwho)
grep -qF "STOR $upload_name" <<<"$report" || e2e_fail "ftpwho does not show the upload: $report"
grep -qF "RETR $download_name" <<<"$report" || e2e_fail "ftpwho does not show the download: $report"

# Only the eight commands that are always listed, and every one of them but STOR and RETR at 0.
states=$(sed -n 's/^proftpd_connections{state="\(.*\)"} .*/\1/p' <<<"$scrape" | sort | tr '\n' '|')
[[ $states == "APPE|READ|RETR|STOR|STOU|WRITE|scp download|scp upload|" ]] ||
  e2e_fail "unexpected states: $states"

for session in "Command:STOR Argument:$upload_name}" "Command:RETR Argument:$download_name}"; do
  grep -qF "$session" "$E2E_DIR/exporter.err" ||
    e2e_fail "no trace line ends in '$session': $(tail -n 20 "$E2E_DIR/exporter.err")"
done
e2e_log "PASS"
