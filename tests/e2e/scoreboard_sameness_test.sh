#!/usr/bin/env bash
# End to end: two exporters (argument 1) on one real ProFTPD, one running ftpwho and one reading
# the scoreboard file itself (--scoreboard_file), scraped at the same moment while sessions hold
# many states: the five metrics are the same both ways, and only the second shows the sessions by
# server and protocol.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: scoreboard_sameness_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
ftpwho_exporter_pid=""
cleanup() {
  [[ -n $ftpwho_exporter_pid ]] && e2e_stop_pid "$ftpwho_exporter_pid"
  e2e_cleanup
}
trap cleanup EXIT
e2e_start_proftpd
e2e_session idle
e2e_session idle
e2e_session authenticating
e2e_session download
e2e_session upload
e2e_session append

e2e_start_exporter "$binary"
ftpwho_exporter_pid=$E2E_EXPORTER_PID ftpwho_port=$E2E_EXPORTER_PORT
E2E_EXPORTER_PID=""
e2e_start_exporter "$binary" --scoreboard_file "$E2E_SCOREBOARD"
scoreboard_port=$E2E_EXPORTER_PORT

# The five metrics of a scrape, one series a line, sorted.
five() {
  grep -E '^proftpd_(up|uptime_seconds_total|users|connections|exporter_scrape_failures_total)[ {]' \
    <<<"$1" | sort
}
scrape_port() { curl -sS --max-time 10 "http://$E2E_HOST:$1/metrics"; }

# The same moment: the ftpwho exporter scraped before and after the scoreboard one, and the two
# ftpwho scrapes agreeing (no session changed state, no minute of uptime turned between them).
same_moment() {
  before=$(scrape_port "$ftpwho_port") && direct=$(scrape_port "$scoreboard_port") &&
    after=$(scrape_port "$ftpwho_port") || return 1
  [[ $(five "$before") == "$(five "$after")" ]] || return 1
  # Every session in its state before comparing.
  [[ $(e2e_value "$before" proftpd_users) == 6 &&
     $(e2e_value "$before" 'proftpd_connections{state="RETR"}') == 1 &&
     $(e2e_value "$before" 'proftpd_connections{state="STOR"}') == 1 &&
     $(e2e_value "$before" 'proftpd_connections{state="APPE"}') == 1 ]]
}
before="" direct="" after=""
if ! e2e_wait 30 same_moment; then
  e2e_log "ftpwho says:"; ftpwho >&2 || true
  e2e_log "ftpwho exporter:"; five "$before" >&2
  e2e_fail "the sessions did not settle into their states"
fi
if [[ $(five "$before") != "$(five "$direct")" ]]; then
  e2e_log "ftpwho exporter:"; five "$before" >&2
  e2e_log "scoreboard exporter:"; five "$direct" >&2
  e2e_fail "the five metrics differ between ftpwho and the scoreboard"
fi
e2e_log "five metrics identical both ways:"; five "$direct" >&2

sessions=$(grep -E '^proftpd_sessions\{' <<<"$direct" || true)
[[ $sessions == *"protocol=\"ftp\""*"server=\"$E2E_HOST:$E2E_FTP_PORT\""*"} 6" ]] ||
  e2e_fail "proftpd_sessions should count the 6 sessions on $E2E_HOST:$E2E_FTP_PORT: $sessions"
[[ -z $(grep -E '^proftpd_sessions\{' <<<"$before" || true) ]] ||
  e2e_fail "the ftpwho exporter shows proftpd_sessions"
downloaded=$(e2e_value "$direct" 'proftpd_transfer_in_progress_bytes{direction="download"}')
[[ $downloaded =~ ^[0-9]+$ ]] || e2e_fail "no download bytes in progress: '$downloaded'"
e2e_log "sessions: $sessions; download bytes in progress: $downloaded"
e2e_log "PASS"
