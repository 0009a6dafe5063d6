#!/usr/bin/env bash
# End to end: the exporter (argument 1) reads the system log of a real ProFTPD, at SyslogLevel
# notice and at info. Against a daemon with MaxLoginAttempts 2, MaxClients 1 and TimeoutIdle 3:
# a wrong password, an unknown user, a session that fails twice and is refused, a logged-in session
# left idle, and a login refused while it holds the one place. The failures and refusals are
# logged at notice; the logins, the sessions opened and the idle timeout only at info. The totals
# must be exact at both levels.
#
# The sandbox runs ProFTPD in the foreground (-n), where every line goes to standard error whatever
# the SyslogLevel; so the test starts the sandbox's configuration again as a daemon, which writes
# its SystemLog file at the level set.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: system_log_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

e2e_require
trap e2e_cleanup EXIT

level=""
ftpd_extra_conf() {
  cat <<CONF
SystemLog         $FTPD_DIR/proftpd.log
SyslogLevel       $level
MaxLoginAttempts  2
MaxClients        1
TimeoutIdle       3
CONF
}

# Opens the control connection on fd 3 and sends USER NAME and PASS PASSWORD; WANT is the reply
# expected to PASS.
attempt() {
  exec 3<>"/dev/tcp/$E2E_HOST/$E2E_FTP_PORT"
  e2e_ftp_reply 220 && e2e_ftp_cmd "USER $1" 331 || e2e_fail "USER $1: ${E2E_FTP_TEXT:-}"
  e2e_ftp_cmd "PASS $2" "$3" || e2e_fail "PASS for $1 gave ${E2E_FTP_TEXT:-}, not $3"
}
close_control() { e2e_ftp_cmd QUIT 221 || true; exec 3<&-; }

# The series of one scrape that the test checks, as "name value" lines.
counted() {
  local scrape series
  scrape=$(e2e_scrape) || return 1
  for series in 'proftpd_login_failures_total{reason="incorrect_password"}' \
                'proftpd_login_failures_total{reason="no_such_user"}' \
                'proftpd_login_failures_total{reason="other"}' \
                'proftpd_connections_refused_total{limit="MaxLoginAttempts"}' \
                'proftpd_connections_refused_total{limit="MaxClients"}' \
                'proftpd_logins_total{kind="user"}' \
                'proftpd_sessions_opened_total{protocol="ftp"}' \
                'proftpd_session_timeouts_total{timeout="TimeoutIdle"}' \
                proftpd_exporter_system_log_unreadable_lines_total \
                proftpd_exporter_system_log_readable; do
    printf '%s %s\n' "$series" "$(e2e_value "$scrape" "$series")"
  done
}

run_level() {
  level=$1
  local want=$2 log
  e2e_start_proftpd_daemon
  log=$E2E_DIR/proftpd.log
  e2e_start_exporter "$binary" --system_log "$log"

  attempt "$E2E_USER" wrong 530; close_control
  attempt nosuchuser wrong 530; close_control
  # The second wrong password reaches MaxLoginAttempts: ProFTPD refuses and closes.
  attempt "$E2E_USER" wrong 530
  e2e_ftp_cmd "USER $E2E_USER" 331 && e2e_ftp_cmd "PASS wrong" 530 ||
    e2e_fail "second attempt: ${E2E_FTP_TEXT:-}"
  exec 3<&-
  # One logged-in session holds MaxClients' one place; a second login is refused.
  e2e_session idle
  attempt "$E2E_USER" "$E2E_PASS" 530; exec 3<&-
  [[ $E2E_FTP_TEXT == *"maximum number of allowed clients"* ]] ||
    e2e_fail "the second login was not refused at MaxClients: $E2E_FTP_TEXT"

  got=""
  matches() { got=$(counted) && [[ $got == "$want" ]]; }
  if ! e2e_wait 20 matches; then
    e2e_log "ProFTPD's log:"; cat "$log" >&2
    e2e_log "wanted:"; printf '%s\n' "$want" >&2
    e2e_log "got:"; printf '%s\n' "$got" >&2
    e2e_fail "the system log series at SyslogLevel $level do not match what was done"
  fi
  e2e_cleanup
  E2E_DIR="" E2E_PROFTPD_PID="" E2E_EXPORTER_PID="" E2E_SESSION_PIDS=()
  e2e_log "SyslogLevel $level: PASS"
}

# At notice: three wrong passwords (one, then two of the refused session), one unknown user, the
# two refusals; nothing of the logins, sessions and idle timeout.
run_level notice 'proftpd_login_failures_total{reason="incorrect_password"} 3
proftpd_login_failures_total{reason="no_such_user"} 1
proftpd_login_failures_total{reason="other"} 0
proftpd_connections_refused_total{limit="MaxLoginAttempts"} 1
proftpd_connections_refused_total{limit="MaxClients"} 1
proftpd_logins_total{kind="user"} 0
proftpd_sessions_opened_total{protocol="ftp"} 0
proftpd_session_timeouts_total{timeout="TimeoutIdle"} 0
proftpd_exporter_system_log_unreadable_lines_total 0
proftpd_exporter_system_log_readable 1'

# At info as well: the idle session's login and its end at TimeoutIdle, and five sessions opened.
run_level info 'proftpd_login_failures_total{reason="incorrect_password"} 3
proftpd_login_failures_total{reason="no_such_user"} 1
proftpd_login_failures_total{reason="other"} 0
proftpd_connections_refused_total{limit="MaxLoginAttempts"} 1
proftpd_connections_refused_total{limit="MaxClients"} 1
proftpd_logins_total{kind="user"} 1
proftpd_sessions_opened_total{protocol="ftp"} 5
proftpd_session_timeouts_total{timeout="TimeoutIdle"} 1
proftpd_exporter_system_log_unreadable_lines_total 0
proftpd_exporter_system_log_readable 1'
e2e_log "PASS"
