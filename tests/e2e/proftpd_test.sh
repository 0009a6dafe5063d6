#!/usr/bin/env bash
# End to end: the exporter (argument 1) reads a real ProFTPD through the real ftpwho while one
# session idles, one is still authenticating, one downloads slowly and one uploads.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: proftpd_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
trap e2e_cleanup EXIT
e2e_start_proftpd
e2e_session idle
e2e_session authenticating
e2e_session download
e2e_session upload
e2e_start_exporter "$binary"

# ftpwho shows a transfer only once it runs: scrape until every session is seen in its state.
expected() {
  scrape=$(e2e_scrape) || return 1
  [[ $(e2e_value "$scrape" proftpd_up) == 1 &&
     $(e2e_value "$scrape" proftpd_users) == 4 &&
     $(e2e_value "$scrape" 'proftpd_connections{state="idle"}') == 1 &&
     $(e2e_value "$scrape" 'proftpd_connections{state="(authenticating)"}') == 1 &&
     $(e2e_value "$scrape" 'proftpd_connections{state="RETR"}') == 1 &&
     $(e2e_value "$scrape" 'proftpd_connections{state="STOR"}') == 1 ]]
}
scrape=""
if ! e2e_wait 30 expected; then
  e2e_log "ftpwho says:"; ftpwho >&2 || true
  e2e_log "last scrape:"; printf '%s\n' "$scrape" >&2
  e2e_fail "the scrape did not show one session each idle, authenticating, in RETR and in STOR"
fi
uptime=$(e2e_value "$scrape" proftpd_uptime_seconds_total)
[[ $uptime =~ ^[0-9]+$ ]] || e2e_fail "uptime sample missing or odd: '$uptime'"
[[ $(e2e_value "$scrape" 'proftpd_connections{state="APPE"}') == 0 ]] ||
  e2e_fail "APPE should be listed at 0"
[[ -z $(e2e_value "$scrape" proftpd_exporter_scrape_failures_total) ]] ||
  e2e_fail "a successful scrape shows the failure counter"

# The daemon stops: ftpwho finds no scoreboard and exits 1, the scrape shows up 0 and a failure.
e2e_stop_pid "$E2E_PROFTPD_PID"
E2E_PROFTPD_PID=""
rm -f -- "$E2E_SCOREBOARD" "$E2E_SCOREBOARD.lck"
scrape=$(e2e_scrape)
[[ $(e2e_value "$scrape" proftpd_up) == 0 ]] || e2e_fail "up should be 0 without the daemon"
[[ $(e2e_value "$scrape" proftpd_exporter_scrape_failures_total) == 1 ]] ||
  e2e_fail "the failure counter should be 1"
e2e_log "PASS"
