#!/usr/bin/env bash
# Harness for end-to-end tests against a real ProFTPD on 127.0.0.1: start the daemon with a
# private configuration, open FTP sessions that hold a state (idle, authenticating, a slow
# download, a stalled upload), start the exporter, scrape it. Source it from a test; call e2e_cleanup from an EXIT trap.
#
# The daemon and the sessions are those of `make demo` (scripts/proftpd-sandbox.sh). A lock
# serialises the tests (and the demo), and a live daemon that owns the scoreboard stops the test
# instead of being disturbed. Every process started here is stopped by its PID (sessions by their
# own process group); every wait is bounded.

E2E_HOST=127.0.0.1
E2E_USER=e2euser
E2E_PASS=e2epass
E2E_RATE_KB=64                       # KiB/s of downloads from slow/
FTPD_USER=$E2E_USER FTPD_PASS=$E2E_PASS FTPD_RATE_KB=$E2E_RATE_KB
# shellcheck source=../../scripts/proftpd-sandbox.sh
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/../../scripts/proftpd-sandbox.sh"
E2E_SCOREBOARD=$FTPD_SCOREBOARD
E2E_LOCK=$FTPD_LOCK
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
  for tool in proftpd ftpwho ftpasswd curl setsid flock timeout; do
    command -v "$tool" >/dev/null || { e2e_log "SKIP: $tool not installed"; exit 0; }
  done
}

e2e_alive() { ftpd_alive "$@"; }
e2e_port_answers() { ftpd_port_answers "$@"; }
e2e_free_port() { ftpd_free_port "$@" || e2e_fail "no free port found"; }
e2e_wait() { ftpd_wait "$@"; }
e2e_stop_pid() { ftpd_stop_pid "$@"; }

e2e_cleanup() {
  local pid
  set +e  # clean up as much as possible, whatever fails
  for pid in "${E2E_SESSION_PIDS[@]}"; do e2e_stop_pid "$pid" group; done
  [[ -n $E2E_EXPORTER_PID ]] && e2e_stop_pid "$E2E_EXPORTER_PID"
  FTPD_PID=$E2E_PROFTPD_PID
  ftpd_stop
  if [[ -n $E2E_DIR && -z ${QM_KEEP_TEST_DIRS:-} ]]; then rm -rf -- "$E2E_DIR"; fi
  return 0
}

# Starts ProFTPD; sets E2E_DIR, E2E_FTP_PORT, E2E_PROFTPD_PID.
e2e_start_proftpd() {
  ftpd_lock 180 || e2e_fail "$FTPD_ERROR"
  ftpd_scoreboard_free || e2e_fail "$FTPD_ERROR; stop it first"
  E2E_DIR=$(mktemp -d /tmp/qm-e2e-XXXXXX)
  chmod 755 "$E2E_DIR"
  mkdir -p "$E2E_DIR/log"
  FTPD_USER=$E2E_USER FTPD_PASS=$E2E_PASS FTPD_RATE_KB=$E2E_RATE_KB
  ftpd_start "$E2E_DIR" || e2e_fail "$FTPD_ERROR"
  E2E_FTP_PORT=$FTPD_PORT
  E2E_PROFTPD_PID=$FTPD_PID
}

# The private ProFTPD as a daemon instead of in the foreground, where its system log goes to
# standard error: started again from the same configuration, it writes its SystemLog file. The
# daemon leads its own process group, which the clean-up stops.
e2e_start_proftpd_daemon() {
  e2e_start_proftpd
  ftpd_stop_pid "$E2E_PROFTPD_PID" group || true
  rm -f -- "$E2E_SCOREBOARD" "$E2E_SCOREBOARD.lck" "$E2E_DIR/proftpd.pid" "$E2E_DIR/proftpd.log"
  E2E_PROFTPD_PID=""
  proftpd -c "$E2E_DIR/proftpd.conf" </dev/null >"$E2E_DIR/daemon.out" 2>&1 8>&- ||
    e2e_fail "proftpd did not start: $(cat "$E2E_DIR/daemon.out")"
  e2e_wait 20 test -s "$E2E_DIR/proftpd.pid" || e2e_fail "proftpd wrote no PID file"
  E2E_PROFTPD_PID=$(<"$E2E_DIR/proftpd.pid")
  e2e_wait 20 e2e_port_answers "$E2E_FTP_PORT" || e2e_fail "the daemon does not answer"
}

# ------------------------------------------------------------------ FTP sessions --
# The FTP client of the sandbox, on fds 3 (control) and 4 (data); E2E_FTP_TEXT is the last reply.
e2e_ftp_reply() { ftpd_ftp_reply "$@"; local rc=$?; E2E_FTP_TEXT=${FTPD_FTP_TEXT:-}; return "$rc"; }
e2e_ftp_cmd() { ftpd_ftp_cmd "$@"; local rc=$?; E2E_FTP_TEXT=${FTPD_FTP_TEXT:-}; return "$rc"; }
e2e_ftp_transfer() {
  ftpd_ftp_transfer "$@"; local rc=$?; E2E_FTP_TEXT=${FTPD_FTP_TEXT:-}; return "$rc"
}

# STOR of NAME with SIZE random bytes on the session of fds 3 and 4, to its 226.
e2e_stor() {
  e2e_ftp_transfer "" "STOR $1" || e2e_fail "STOR $1: ${E2E_FTP_TEXT:-}"
  head -c "$2" /dev/urandom >&4
  exec 4>&-
  e2e_ftp_reply 226 || e2e_fail "STOR $1 did not complete: ${E2E_FTP_TEXT:-}"
}
# RETR of NAME on the session of fds 3 and 4, to its 226; it must give SIZE bytes.
e2e_retr() {
  local got
  e2e_ftp_transfer "" "RETR $1" || e2e_fail "RETR $1: ${E2E_FTP_TEXT:-}"
  got=$(timeout 20 cat <&4 | wc -c)
  exec 4<&-
  e2e_ftp_reply 226 || e2e_fail "RETR $1 did not complete: ${E2E_FTP_TEXT:-}"
  (( got == $2 )) || e2e_fail "RETR $1 gave $got bytes, not $2"
}

# Gets into the state of KIND in the calling process and holds it (see ftpd_session_main).
e2e_session_main() { ftpd_session_main "$1" "$2" "$3" "$E2E_USER" "$E2E_PASS" 300 "${4:-}"; }

# Starts a session of KIND (idle, authenticating, download or upload; FILE names the file of a
# transfer) and waits until it is in its state.
e2e_session() {
  ftpd_session "$1" 300 "${2:-}"
  local rc=$?
  E2E_SESSION_PIDS+=("$FTPD_SESSION_PID")
  (( rc == 0 )) || e2e_fail "$FTPD_ERROR"
}

# ----------------------------------------------------------------------- exporter --
# Starts BINARY with a configuration on a free loopback port; the real ftpwho is on its PATH.
# Arguments after BINARY are handed to it as further flags. A port taken by someone else between
# the pick and the exporter's bind ends that start with a bind error; the next try has a new port.
e2e_start_exporter() {
  local binary=$1 try; shift
  for (( try = 0; try < 5; try++ )); do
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
    if ! e2e_alive "$E2E_EXPORTER_PID" &&
      grep -q 'bind: address already in use' "$E2E_DIR/exporter.err"; then
      e2e_stop_pid "$E2E_EXPORTER_PID"
      E2E_EXPORTER_PID=""
      rm -f -- "$E2E_DIR/log/quay-meter.log"  # the next start's log alone
      continue
    fi
    break
  done
  [[ -n $E2E_EXPORTER_PID ]] && e2e_alive "$E2E_EXPORTER_PID" &&
    e2e_port_answers "$E2E_EXPORTER_PORT" ||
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

# ------------------------------------------------------------ transfers of named files --
# Starts a download or upload of the file NAME (blanks and all) and waits until its transfer has
# begun. A file to download is made first (sparse, so that at the paced rate it outlasts the test).
e2e_named_transfer() {
  local kind=$1 name=$2
  if [[ $kind == download ]]; then
    truncate -s 64M "$E2E_DIR/home/slow/$name" && chown 65534:65534 "$E2E_DIR/home/slow/$name" ||
      e2e_fail "cannot make the file '$name' to download"
  fi
  e2e_session "$kind" "$name"
}
