#!/usr/bin/env bash
# End to end: two exporters (argument 1) on one real ProFTPD, one running ftpwho and one reading
# the scoreboard file itself (--scoreboard_file), scraped at the same moment while sessions hold
# many states (authenticating, idle, RETR, STOR, APPE, STOU, a LIST waiting for its data
# connection, an anonymous login) on two servers on two ports: the five metrics are the same both
# ways, and only the second shows the sessions by server and protocol, both servers among them.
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

second_port=""
# What the daemon needs beyond the sandbox's: overwriting allowed (STOU makes its file before the
# transfer and is refused as an overwrite without it), an anonymous login (USER anonymous) mapped
# to a user of its own, and a second server on a port of its own (neither the main port nor a
# passive one) with the same logins.
ftpd_extra_conf() {
  local try
  # pasv is ftpd_start's first passive port, seen here as the hook runs inside ftpd_start.
  # shellcheck disable=SC2154
  for (( try = 0; try < 20; try++ )); do
    second_port=$(ftpd_free_port 1) || return 1
    (( second_port != FTPD_PORT && (second_port < pasv || second_port > pasv + 9) )) && break
  done
  mkdir -p "$FTPD_DIR/anon" && chown 65534:65534 "$FTPD_DIR/anon" &&
    printf 'unused' | ftpasswd --passwd --stdin --sha512 --file="$FTPD_DIR/ftpd.passwd" \
      --name=anonftp --uid=65534 --gid=65534 --home="$FTPD_DIR/anon" --shell=/bin/false \
      >>"$FTPD_DIR/ftpasswd.log" 2>&1 || return 1
  cat <<CONF
AllowOverwrite        on
<Anonymous $FTPD_DIR/anon>
  User                anonftp
  Group               ftpdgroup
  UserAlias           anonymous anonftp
  RequireValidShell   off
</Anonymous>
<VirtualHost $FTPD_HOST>
  ServerName          "quay_meter second"
  Port                $second_port
  AuthOrder           mod_auth_file.c
  AuthUserFile        $FTPD_DIR/ftpd.passwd
  AuthGroupFile       $FTPD_DIR/ftpd.group
  AuthPAM             off
  RequireValidShell   off
  DefaultRoot         ~
  AllowOverwrite      on
  TransferLog         $FTPD_DIR/xferlog
</VirtualHost>
CONF
}

# Sessions the sandbox has no kind for, each run by one of these functions in a process group of
# its own (FTP client of the sandbox: fd 3 control, fd 4 data): logged in on the main server, then
# a LIST whose data connection is never opened (the server shows LIST while it waits), a STOU
# whose upload stalls after its first bytes, or an anonymous login that stays idle.
session_login() {
  exec 3<>"/dev/tcp/$FTPD_HOST/$FTPD_PORT" && ftpd_ftp_reply 220 &&
    ftpd_ftp_cmd "USER $1" 331 && ftpd_ftp_cmd "PASS $2" 230
}
session_list() {
  session_login "$E2E_USER" "$E2E_PASS" && ftpd_ftp_cmd PASV 227 && printf 'LIST\r\n' >&3
}
session_stou() {
  session_login "$E2E_USER" "$E2E_PASS" && ftpd_ftp_transfer "" STOU && printf 'first bytes' >&4
}
session_anonymous() { session_login anonymous quay@example.org; }

# Starts the session of function MAIN and waits until it holds its state.
held_session() {
  local main=$1 status=$E2E_DIR/held-$1.status
  # shellcheck disable=SC2016  # expanded by the session's own bash
  setsid bash -c 'source "$1"; eval "$2"; FTPD_PORT=$3 E2E_USER=$4 E2E_PASS=$5
    if "$6"; then echo ready >"$0"; else echo failed >"$0"; exit 1; fi
    exec timeout --foreground 300 cat <&3 >/dev/null' \
    "$status" "$here/../../scripts/proftpd-sandbox.sh" "$(declare -f session_login "$main")" \
    "$E2E_FTP_PORT" "$E2E_USER" "$E2E_PASS" "$main" </dev/null >"$status.log" 2>&1 8>&- &
  E2E_SESSION_PIDS+=("$!")
  if ! e2e_wait 20 grep -q '^\(ready\|failed\)$' "$status" 2>/dev/null ||
    ! grep -q '^ready$' "$status"; then
    e2e_fail "the $main session did not get ready: $(cat "$status.log" 2>/dev/null)"
  fi
}

e2e_start_proftpd
e2e_port_answers "$second_port" || e2e_fail "the second server does not answer on $second_port"
e2e_session idle
e2e_session idle
e2e_session authenticating
e2e_session download
e2e_session upload
e2e_session append
held_session session_list
held_session session_stou
held_session session_anonymous
# The second server: FTPD_PORT names the port the sandbox's session connects to.
FTPD_PORT=$second_port e2e_session idle
FTPD_PORT=$second_port e2e_session upload second.bin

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
  [[ $(e2e_value "$before" proftpd_users) == 11 &&
     $(e2e_value "$before" 'proftpd_connections{state="(authenticating)"}') == 1 &&
     $(e2e_value "$before" 'proftpd_connections{state="idle"}') == 4 &&
     $(e2e_value "$before" 'proftpd_connections{state="RETR"}') == 1 &&
     $(e2e_value "$before" 'proftpd_connections{state="STOR"}') == 2 &&
     $(e2e_value "$before" 'proftpd_connections{state="APPE"}') == 1 &&
     $(e2e_value "$before" 'proftpd_connections{state="STOU"}') == 1 &&
     $(e2e_value "$before" 'proftpd_connections{state="LIST"}') == 1 ]]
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
# One series a server, each with its own ServerName: 9 sessions on the main one, 2 on the second.
server_sessions() { grep -F "server=\"$E2E_HOST:$1\"" <<<"$sessions" | grep -F "$2" | awk '{ print $NF }'; }
[[ $(server_sessions "$E2E_FTP_PORT" 'server_name="quay_meter sandbox"') == 9 ]] ||
  e2e_fail "proftpd_sessions should count 9 sessions on $E2E_HOST:$E2E_FTP_PORT: $sessions"
[[ $(server_sessions "$second_port" 'server_name="quay_meter second"') == 2 ]] ||
  e2e_fail "proftpd_sessions should count 2 sessions on $E2E_HOST:$second_port: $sessions"
[[ -z $(grep -E '^proftpd_sessions\{' <<<"$before" || true) ]] ||
  e2e_fail "the ftpwho exporter shows proftpd_sessions"
downloaded=$(e2e_value "$direct" 'proftpd_transfer_in_progress_bytes{direction="download"}')
[[ $downloaded =~ ^[0-9]+$ ]] || e2e_fail "no download bytes in progress: '$downloaded'"
e2e_log "sessions: $sessions; download bytes in progress: $downloaded"
e2e_log "PASS"
