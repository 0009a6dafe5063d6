# shellcheck shell=bash
# Sourced by scripts/demo and tests/e2e/proftpd_harness.sh: a private ProFTPD on 127.0.0.1 that
# plain `ftpwho` reads, and FTP sessions that hold a state (idle, authenticating, a slow download,
# a stalled upload) until their connection ends.
#
# Plain `ftpwho` reads the compiled-in scoreboard (/run/proftpd.scoreboard on Debian), so only one
# such daemon can run per machine. A ProFTPD that owns that scoreboard is never touched: the caller
# is told and decides. A stale scoreboard (its daemon gone) is moved into the private directory and
# put back when the private daemon stops. The callers hold FTPD_LOCK while their daemon runs, so
# they take turns. Every process started here is stopped by its PID (the daemon and the sessions
# by their own process groups); every wait is bounded.
#
# Functions that can fail return 1 and leave the reason in FTPD_ERROR.

FTPD_HOST=127.0.0.1
FTPD_USER=${FTPD_USER:-ftpdemo}
FTPD_PASS=${FTPD_PASS:-ftpdemo}
FTPD_RATE_KB=${FTPD_RATE_KB:-64}     # KiB/s of downloads from slow/
FTPD_LOCK=/run/lock/quay-meter-proftpd-e2e.lock
FTPD_DIR=""
FTPD_PORT=""
FTPD_PID=""
FTPD_ERROR=""
FTPD_SESSION_PID=""
FTPD_SESSION_COUNT=0

# The compiled-in scoreboard path, which is the one plain `ftpwho` reads.
ftpd_default_scoreboard() {
  local path=""
  if command -v proftpd >/dev/null; then
    path=$(proftpd -V 2>/dev/null | awk '/Scoreboard File:/ { getline; print $1; exit }')
  fi
  printf '%s\n' "${path:-/run/proftpd.scoreboard}"
}
FTPD_SCOREBOARD=$(ftpd_default_scoreboard)

# True while PID runs; a zombie counts as gone.
ftpd_alive() {
  local stat
  [[ -n ${1:-} ]] && kill -0 "$1" 2>/dev/null || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# True when PID runs the proftpd binary (a reused PID is not mistaken for the daemon).
ftpd_is_proftpd() {
  local exe
  ftpd_alive "${1:-}" || return 1
  exe=$(readlink -- "/proc/$1/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  [[ ${exe##*/} == proftpd || ${exe##*/} == in.proftpd ]]
}

ftpd_port_answers() {
  # shellcheck disable=SC2016  # $0/$1 expand in the inner bash
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$FTPD_HOST" "$1" 2>/dev/null
}

# A port in 20000-32767 on which nothing answers, and the COUNT-1 after it as well. The range lies
# below the kernel's ephemeral ports, so no client socket (or its TIME_WAIT) of a concurrent load
# holds it when the server binds.
ftpd_free_port() {
  local count=${1:-1} try base i busy
  for (( try = 0; try < 50; try++ )); do
    base=$(( 20000 + RANDOM % (12768 - count) ))
    busy=0
    for (( i = 0; i < count; i++ )); do
      if ftpd_port_answers $(( base + i )); then busy=1; break; fi
    done
    (( busy )) || { printf '%s\n' "$base"; return 0; }
  done
  return 1
}

# Polls COMMAND every 0.2 s until it succeeds, at most SECONDS.
ftpd_wait() {
  local seconds=$1 i; shift
  for (( i = 0; i < seconds * 5; i++ )); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# Stops PID with SIGTERM, then SIGKILL after a bounded wait. With "group", signals its group.
ftpd_stop_pid() {
  local pid=$1 target=$1 i
  [[ ${2:-} == group ]] && target=-$1
  if ftpd_alive "$pid"; then
    kill -TERM -- "$target" 2>/dev/null || true
    for (( i = 0; i < 50; i++ )); do ftpd_alive "$pid" || break; sleep 0.1; done
    if ftpd_alive "$pid"; then kill -KILL -- "$target" 2>/dev/null || true; fi
  fi
  # A group may outlive its leader by a moment (a child between two reads of its pipe).
  [[ ${2:-} == group ]] && kill -KILL -- "$target" 2>/dev/null
  # Reaps only a process still there: bash may have collected it already without marking it done
  # (a child that ended while a trap ran), and then `wait` would block for good.
  [[ -e /proc/$pid ]] && wait "$pid" 2>/dev/null
  return 0
}

# Takes FTPD_LOCK on descriptor 8, waiting at most SECONDS (0: do not wait).
ftpd_lock() {
  exec 8>"$FTPD_LOCK"
  if (( $1 == 0 )); then flock -n 8; else flock -w "$1" 8; fi && return 0
  FTPD_ERROR="another ProFTPD sandbox (an end-to-end test or make demo) holds $FTPD_LOCK"
  return 1
}

# Who has the default scoreboard. Succeeds when it is free or stale; fails, with FTPD_OWNER set to
# the running daemon's PID, when a live ProFTPD has it.
ftpd_scoreboard_free() {
  local first pid exe
  FTPD_OWNER=""
  [[ -e $FTPD_SCOREBOARD ]] || return 0
  first=$(timeout 5 ftpwho 2>/dev/null | head -n 1) || true
  if [[ $first =~ ^standalone\ FTP\ daemon\ \[([0-9]+)\] ]]; then
    ftpd_is_proftpd "${BASH_REMATCH[1]}" || return 0
    FTPD_OWNER=${BASH_REMATCH[1]}
  else
    # A header naming no daemon (an inetd set-up, or a damaged file): stale only when no ProFTPD
    # runs at all.
    for exe in /proc/[0-9]*/exe; do
      pid=${exe#/proc/}
      pid=${pid%/exe}
      if ftpd_is_proftpd "$pid"; then FTPD_OWNER=$pid; break; fi
    done
    [[ -n $FTPD_OWNER ]] || return 0
  fi
  FTPD_ERROR="a ProFTPD (pid $FTPD_OWNER) already runs and owns $FTPD_SCOREBOARD"
  return 1
}

# Starts ProFTPD with its files in DIR (an existing directory that uid 65534 can pass through);
# sets FTPD_DIR, FTPD_PORT, FTPD_PID. The caller holds FTPD_LOCK.
ftpd_start() {
  FTPD_DIR=$1
  ftpd_scoreboard_free || return 1
  local f
  for f in "$FTPD_SCOREBOARD" "$FTPD_SCOREBOARD.lck"; do
    if [[ -e $f ]]; then
      mkdir -p "$FTPD_DIR/stale-scoreboard"
      mv -- "$f" "$FTPD_DIR/stale-scoreboard/" || { FTPD_ERROR="cannot move $f aside"; return 1; }
    fi
  done

  mkdir -p "$FTPD_DIR/home/slow"
  truncate -s 64M "$FTPD_DIR/home/slow/big.bin"   # sparse; at 64 KiB/s it lasts 17 minutes
  chown -R 65534:65534 "$FTPD_DIR/home"
  printf '%s' "$FTPD_PASS" | ftpasswd --passwd --stdin --sha512 --file="$FTPD_DIR/ftpd.passwd" \
      --name="$FTPD_USER" --uid=65534 --gid=65534 --home="$FTPD_DIR/home" --shell=/bin/false \
      >"$FTPD_DIR/ftpasswd.log" 2>&1 ||
    { FTPD_ERROR="ftpasswd failed: $(cat "$FTPD_DIR/ftpasswd.log")"; return 1; }
  ftpasswd --group --file="$FTPD_DIR/ftpd.group" --name=ftpdgroup --gid=65534 \
      --member="$FTPD_USER" >>"$FTPD_DIR/ftpasswd.log" 2>&1 ||
    { FTPD_ERROR="ftpasswd --group failed: $(cat "$FTPD_DIR/ftpasswd.log")"; return 1; }
  chmod 600 "$FTPD_DIR/ftpd.passwd" "$FTPD_DIR/ftpd.group"

  local pasv
  FTPD_PORT=$(ftpd_free_port 1) && pasv=$(ftpd_free_port 10) ||
    { FTPD_ERROR="no free port found"; return 1; }
  # Everything the daemon writes goes to FTPD_DIR, except the scoreboard that ftpwho must find.
  cat >"$FTPD_DIR/proftpd.conf" <<CONF
ServerName            "quay_meter sandbox"
ServerType            standalone
UseIPv6               off
DefaultAddress        $FTPD_HOST
SocketBindTight       on
Port                  $FTPD_PORT
PassivePorts          $pasv $((pasv + 9))
MaxInstances          ${FTPD_MAX_INSTANCES:-16}
User                  nobody
Group                 nogroup
Umask                 022
UseReverseDNS         off
WtmpLog               off
ScoreboardFile        $FTPD_SCOREBOARD
PidFile               $FTPD_DIR/proftpd.pid
TransferLog           $FTPD_DIR/xferlog
DelayEngine           off
ControlsEngine        off
AuthOrder             mod_auth_file.c
AuthUserFile          $FTPD_DIR/ftpd.passwd
AuthGroupFile         $FTPD_DIR/ftpd.group
AuthPAM               off
RequireValidShell     off
DefaultRoot           ~
<Directory $FTPD_DIR/home/slow>
  TransferRate RETR $FTPD_RATE_KB
</Directory>
CONF
  # A caller that needs more (an <Anonymous> block, say) defines ftpd_extra_conf: it runs with
  # FTPD_DIR set, after the user file is written, and what it prints ends the configuration.
  if declare -F ftpd_extra_conf >/dev/null; then
    ftpd_extra_conf >>"$FTPD_DIR/proftpd.conf" ||
      { FTPD_ERROR="ftpd_extra_conf failed"; return 1; }
  fi
  if ! proftpd -t -c "$FTPD_DIR/proftpd.conf" >"$FTPD_DIR/proftpd-check.out" 2>&1; then
    FTPD_ERROR="proftpd refused its configuration: $(cat "$FTPD_DIR/proftpd-check.out")"
    return 1
  fi
  # -n keeps the master in the foreground; its own process group keeps a Ctrl-C meant for the
  # caller away from it, and lets ftpd_stop reach the session processes it forked.
  setsid proftpd -n -c "$FTPD_DIR/proftpd.conf" >"$FTPD_DIR/proftpd.out" 2>&1 </dev/null 8>&- &
  FTPD_PID=$!
  ftpd_wait 20 ftpd_started_or_ended
  if ! ftpd_alive "$FTPD_PID" || ! ftpd_port_answers "$FTPD_PORT"; then
    FTPD_ERROR="ProFTPD did not answer on port $FTPD_PORT: $(tail -n 20 "$FTPD_DIR/proftpd.out")"
    ftpd_stop
    return 1
  fi
}

ftpd_started_or_ended() { ! ftpd_alive "$FTPD_PID" || ftpd_port_answers "$FTPD_PORT"; }

# Stops the daemon of ftpd_start with the session processes it forked, and gives the scoreboard
# path back as it was found.
ftpd_stop() {
  if [[ -n $FTPD_PID ]]; then
    ftpd_stop_pid "$FTPD_PID" group
    # After a kill the scoreboard stays behind; it is ours to remove.
    rm -f -- "$FTPD_SCOREBOARD" "$FTPD_SCOREBOARD.lck"
    FTPD_PID=""
  fi
  ftpd_restore_scoreboard
}

ftpd_restore_scoreboard() {
  local f
  [[ -n $FTPD_DIR && -d $FTPD_DIR/stale-scoreboard ]] || return 0
  for f in "$FTPD_DIR"/stale-scoreboard/*; do
    [[ -e $f && ! -e ${FTPD_SCOREBOARD%/*}/${f##*/} ]] && mv -- "$f" "${FTPD_SCOREBOARD%/*}/"
  done
  rmdir -- "$FTPD_DIR/stale-scoreboard" 2>/dev/null
  return 0
}

# ------------------------------------------------------------------ FTP sessions --
# A minimal FTP client on bash's /dev/tcp: fd 3 is the control connection, fd 4 the data one.
# FTPD_FTP_TEXT holds the last reply line.
ftpd_ftp_reply() {
  local want=$1 line n
  for (( n = 0; n < 100; n++ )); do
    IFS= read -r -t 10 line <&3 || return 1
    line=${line%$'\r'}
    if [[ $line =~ ^([0-9]{3})( |$) ]]; then
      FTPD_FTP_TEXT=$line
      [[ ${BASH_REMATCH[1]} == "$want"* ]]
      return
    fi
  done
  return 1
}

ftpd_ftp_cmd() { printf '%s\r\n' "$1" >&3 && ftpd_ftp_reply "$2"; }

# Opens a passive data connection as fd 4 in directory DIR (of the home; "" for the home itself)
# and sends COMMAND, which must answer 150 (the transfer starts).
ftpd_ftp_transfer() {
  local dir=$1 command=$2
  ftpd_ftp_cmd "TYPE I" 200 || return 1
  if [[ -n $dir ]]; then ftpd_ftp_cmd "CWD $dir" 250 || return 1; fi
  ftpd_ftp_cmd PASV 227 || return 1
  [[ $FTPD_FTP_TEXT =~ \(([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+),([0-9]+)\) ]] || return 1
  exec 4<>"/dev/tcp/$FTPD_HOST/$(( BASH_REMATCH[5] * 256 + BASH_REMATCH[6] ))" &&
    ftpd_ftp_cmd "$command" 150
}

# One round of finished and broken-off transfers, for the transfer log: uploads a file, downloads
# it back and deletes it (ProFTPD overwrites no file by default), and aborts a paced download from
# slow/ after its first 64 KiB.
ftpd_transfer_round() {
  ftpd_ftp_transfer "" "STOR round.bin" || return 1
  head -c 200000 /dev/zero >&4
  exec 4>&-
  ftpd_ftp_reply 226 || return 1
  ftpd_ftp_transfer "" "RETR round.bin" || return 1
  timeout --foreground 20 cat <&4 >/dev/null
  exec 4<&-
  ftpd_ftp_reply 226 && ftpd_ftp_cmd "DELE round.bin" 250 || return 1
  ftpd_ftp_transfer "" "RETR slow/big.bin" || return 1
  timeout --foreground 20 head -c 65536 <&4 >/dev/null
  printf 'ABOR\r\n' >&3
  exec 4<&-
  # 426 for the transfer, then 226 for the ABOR (just 226 when the transfer had ended).
  local n
  for (( n = 0; n < 3; n++ )); do ftpd_ftp_reply 2 && return 0; done
  return 1
}

# Runs in its own process group (started by ftpd_session): gets into the state of KIND, writes
# "ready" (or "failed") to STATUS and holds the state until the server ends the connection, the
# transfer ends or HOLD seconds pass. idle: logged in, doing nothing. authenticating: USER sent,
# PASS never. download: a RETR of slow/FILE (default big.bin) that the server paces. upload: a
# STOR of FILE (default upload.bin) whose data connection stays open after its first bytes.
# append: the same with APPE of FILE (default append.bin).
# transfers: a round of ftpd_transfer_round every 10 seconds.
ftpd_session_main() {
  local kind=$1 status=$2 hold=$6 file=${7:-}
  FTPD_PORT=$3 FTPD_USER=$4 FTPD_PASS=$5
  exec 3<>"/dev/tcp/$FTPD_HOST/$FTPD_PORT" && ftpd_ftp_reply 220 &&
    ftpd_ftp_cmd "USER $FTPD_USER" 331 || { echo failed >"$status"; exit 1; }
  if [[ $kind != authenticating ]]; then
    ftpd_ftp_cmd "PASS $FTPD_PASS" 230 || { echo failed >"$status"; exit 1; }
  fi
  case $kind in
    download)
      ftpd_ftp_transfer slow "RETR ${file:-big.bin}" || { echo failed >"$status"; exit 1; }
      echo ready >"$status"
      # --foreground keeps timeout in this process group, where the stop reaches it.
      exec timeout --foreground "$hold" cat <&4 >/dev/null
      ;;
    upload)
      ftpd_ftp_transfer "" "STOR ${file:-upload.bin}" && printf 'first bytes' >&4 ||
        { echo failed >"$status"; exit 1; }
      ;;
    append)
      ftpd_ftp_transfer "" "APPE ${file:-append.bin}" && printf 'first bytes' >&4 ||
        { echo failed >"$status"; exit 1; }
      ;;
    transfers)
      # The stop signals the whole group. Trapped, this shell waits for the child the signal
      # ended too and reaps it before it exits; untrapped, it would die first and leave that
      # child to an init that may never reap it.
      trap 'exit 0' TERM INT HUP
      ftpd_transfer_round || { echo failed >"$status"; exit 1; }
      echo ready >"$status"
      local end=$(( SECONDS + hold ))
      while (( SECONDS < end )); do
        sleep 10
        ftpd_transfer_round || exit 1
      done
      exit 0
      ;;
  esac
  echo ready >"$status"
  exec timeout --foreground "$hold" cat <&3 >/dev/null   # fd 4 stays open with it
}

# Starts a session of KIND (idle, authenticating, download, upload or transfers; FILE names the file of a
# transfer) that lasts at most HOLD seconds (default 300), and waits until it is in its state. Sets
# FTPD_SESSION_PID, the leader of the session's process group.
ftpd_session() {
  local kind=$1 hold=${2:-300} file=${3:-} status
  status=$FTPD_DIR/session-$FTPD_SESSION_COUNT.status
  FTPD_SESSION_COUNT=$(( FTPD_SESSION_COUNT + 1 ))
  rm -f -- "$status"
  # shellcheck disable=SC2016  # $0 and $@ expand in the session's own bash
  setsid bash -c 'source "$0"; ftpd_session_main "$@"' "$(readlink -f -- "${BASH_SOURCE[0]}")" \
    "$kind" "$status" "$FTPD_PORT" "$FTPD_USER" "$FTPD_PASS" "$hold" "$file" \
    </dev/null >"$status.log" 2>&1 8>&- &
  FTPD_SESSION_PID=$!
  if ! ftpd_wait 20 grep -q '^\(ready\|failed\)$' "$status" 2>/dev/null; then
    FTPD_ERROR="the $kind session did not get ready"
    return 1
  fi
  grep -q '^ready$' "$status" || { FTPD_ERROR="the $kind session failed"; return 1; }
}
