#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 root (made by mmdebstrap from the archive
# this machine's apt uses, cached under ~/.cache) booted with systemd-nspawn on a private network.
# Inside it: ProFTPD and the package are installed, real FTP sessions held, and the unit is taken
# through what an operator does to it: start, scrape, stop, a broken configuration, a stray
# SIGHUP, a removed log directory, then with ProFTPD's transfer log followed a restart, a SIGKILL
# and an upgrade over an edited configuration with transfers before, while the exporter is down
# and after (every one counted once), a remove and a purge.
#
# Nothing of the host's services is touched: the container has its own systemd, network and
# file system (a fresh copy of the cached root each run). The cgroups the container made are
# removed at the end; its processes end with it. QM_PACKAGE_DEB names a package built before.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$HERE/package_build.sh"
source "$HERE/debian_root.sh"

log() { printf 'e2e: %s\n' "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }
if [[ $(id -u) -ne 0 ]]; then log "SKIP: needs root (systemd-nspawn)"; exit 0; fi
if [[ -n ${QM_BARE_ROOT:-} ]]; then
  log "SKIP: inside the bare-machine root, itself a container: a booted container is not nested in it"
  exit 0
fi
for tool in systemd-nspawn mmdebstrap nsenter dpkg-deb dpkg-buildpackage flock timeout; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done

SUITE=bookworm
MACHINE=qm-systemd-e2e
FTP_USER=e2euser
FTP_PASS=e2epass
LOCK=/run/lock/quay-meter-package-test.lock   # the package test's: one package build at a time
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/quay-meter
WORK=$(mktemp -d /tmp/qm-systemd-XXXXXX)
ROOT=$WORK/root
NSPAWN_PID=""
LEADER=""

cleanup() {
  local status=$?
  set +e
  trap '' PIPE
  # SIGTERM is an orderly shutdown of the container's systemd: up to a minute.
  stop_nspawn "$NSPAWN_PID" 600 "$WORK/cgroups.before"
  if (( status != 0 )); then
    [[ -f $WORK/build.log ]] && { echo "--- package build (last lines)"; tail -n 30 "$WORK/build.log"; }
    [[ -f $WORK/nspawn.log ]] && { echo "--- container console (last lines)"; tail -n 40 "$WORK/nspawn.log"; }
  fi
  if [[ -z ${QM_KEEP_TEST_DIRS:-} ]]; then rm -rf --one-file-system -- "$WORK"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

check() {  # check DESCRIPTION COMMAND...: fails the test with DESCRIPTION unless COMMAND succeeds
  local what=$1; shift
  "$@" || fail "$what"
}

# Polls COMMAND... every 0.2 s for at most SECONDS; returns its last status.
wait_for() {
  local seconds=$1 i; shift
  for (( i = 0; i < seconds * 5; i++ )); do "$@" && return 0; sleep 0.2; done
  "$@"
}

# ------------------------------------------------------------------------------ package --
started=$SECONDS
exec 9>"$LOCK"
flock -w 1500 9 || fail "another package build holds $LOCK"
if [[ -n ${QM_PACKAGE_DEB:-} ]]; then
  DEB=$QM_PACKAGE_DEB
else
  build_test_package "$WORK/dist" "$WORK/build.log" || fail "the package build failed"
  DEB=$(echo "$WORK"/dist/*.deb)
fi
exec 9>&-
[[ -f $DEB ]] || fail "no package: $DEB"
log "package ${DEB##*/} ready (at ${SECONDS}s)"

# The upgrade: the same files under a higher version, as a later release would ship them.
mkdir -p "$WORK/upgrade"
dpkg-deb -R "$DEB" "$WORK/upgrade/tree"
version=$(dpkg-deb -f "$DEB" Version)
sed -i "s/^Version: .*/Version: $version+e2e1/" "$WORK/upgrade/tree/DEBIAN/control"
dpkg-deb -b -Zgzip "$WORK/upgrade/tree" "$WORK/upgrade/quay-meter-upgrade.deb" >/dev/null

# ---------------------------------------------------------------------------- the root --
# What the container needs: systemd as init, ProFTPD and curl, and the package's dependencies
# (no network inside). The cached root is keyed by that list, so a new dependency makes a new root.
packages=(systemd systemd-sysv proftpd-core curl)
IFS=, read -r -a depends <<<"$(dpkg-deb -f "$DEB" Depends)"
for d in "${depends[@]}"; do
  d=${d%%|*}; d=${d%%(*}; d=${d//[[:space:]]/}
  [[ -n $d && $d != *'$'* ]] && packages+=("$d")
done
include=$(printf '%s\n' "${packages[@]}" | sort -u | paste -sd, -)
key=$(printf '%s %s %s' "$SUITE" "$include" "hostname-ftpuser-v1" | sha256sum | cut -c1-16)
ROOT_TAR=$CACHE/systemd-root-$SUITE-$key.tar
if [[ ! -f $ROOT_TAR ]]; then
  mkdir -p "$CACHE"
  log "making the $SUITE root (once; cached as $ROOT_TAR)"
  # The container's host name must resolve, or ProFTPD refuses to start; a user to log in with.
  make_cached_root "$ROOT_TAR" "$WORK/mmdebstrap.log" --variant=minbase --include="$include" \
    --customize-hook="echo $MACHINE >\"\$1/etc/hostname\"" \
    --customize-hook="printf '127.0.0.1 localhost\n127.0.1.1 $MACHINE\n::1 localhost\n' >\"\$1/etc/hosts\"" \
    --customize-hook="chroot \"\$1\" useradd -m -s /bin/bash $FTP_USER" \
    --customize-hook="echo $FTP_USER:$FTP_PASS | chroot \"\$1\" chpasswd" \
    "$SUITE" || { tail -n 20 "$WORK/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
fi
mkdir -p "$ROOT"
tar -xf "$ROOT_TAR" -C "$ROOT"
cp -- "$DEB" "$ROOT/root/quay-meter.deb"
cp -- "$WORK/upgrade/quay-meter-upgrade.deb" "$ROOT/root/quay-meter-upgrade.deb"
cp -- "$SRC/scripts/proftpd-sandbox.sh" "$ROOT/root/proftpd-sandbox.sh"
cp -- "$HERE/systemd_uploads.sh" "$ROOT/root/uploads.sh"
log "root ready (at ${SECONDS}s)"

# -------------------------------------------------------------------------------- boot --
nspawn_cgroups >"$WORK/cgroups.before"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet --boot --register=no --keep-unit \
  --private-network --console=passive --machine="$MACHINE" --directory="$ROOT" \
  </dev/null >"$WORK/nspawn.log" 2>&1 &
NSPAWN_PID=$!

# The container's init: a systemd that is PID 1 in its own namespace and descends from this
# nspawn.
descends_from_nspawn() {
  local pid=$1 i
  for (( i = 0; i < 8 && pid > 1; i++ )); do
    pid=$(awk '$1 == "PPid:" { print $2 }' "/proc/$pid/status" 2>/dev/null) || return 1
    [[ $pid == "$NSPAWN_PID" ]] && return 0
  done
  return 1
}
find_leader() {
  local pid
  for pid in $(pgrep -x systemd 2>/dev/null); do
    [[ $(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status" 2>/dev/null) == 1 ]] || continue
    descends_from_nspawn "$pid" && { LEADER=$pid; return 0; }
  done
  return 1
}
wait_for 30 find_leader || fail "the container's systemd did not start"

# Runs a command inside the container, as root, with a plain environment.
in_ct() {
  nsenter --target "$LEADER" --mount --uts --ipc --net --pid --cgroup -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
booted() {
  local state
  state=$(in_ct timeout 5 systemctl is-system-running 2>/dev/null) || true
  [[ $state == running || $state == degraded ]]
}
wait_for 120 booted || fail "the container did not boot: $(in_ct systemctl --failed --no-legend 2>&1)"
wait_for 30 in_ct systemctl -q is-active proftpd || fail "ProFTPD is not active in the container"
log "booted systemd $(in_ct systemctl --version | head -n 1 | cut -d' ' -f2) (at ${SECONDS}s)"

# ------------------------------------------------------------------- helpers inside --
unit_prop() { in_ct systemctl show -P "$1" quay-meter; }
scrape() { in_ct curl -sS --max-time 10 "http://127.0.0.1:${1:-9108}/metrics"; }
answers() { in_ct curl -s -o /dev/null --max-time 5 "http://127.0.0.1:${1:-9108}/healthz"; }
value() { awk -v m="$2" '$1 == m { print $2 }' <<<"$1"; }
active() { [[ $(unit_prop ActiveState) == active ]]; }

# A held FTP session, in the container, by the sandbox's own client.
session() {
  in_ct setsid bash -c 'source /root/proftpd-sandbox.sh
    ftpd_session_main "$0" /root/session-$$.status 21 "$1" "$2" 240 >/dev/null 2>&1' \
    "$1" "$FTP_USER" "$FTP_PASS" </dev/null >/dev/null 2>&1 &
}

# ------------------------------------------------------------------------------ install --
in_ct dpkg -i /root/quay-meter.deb >"$WORK/dpkg-install.log" 2>&1 ||
  fail "dpkg -i in the container failed: $(tail -n 20 "$WORK/dpkg-install.log")"
wait_for 20 active || fail "quay-meter is not active after the install: $(unit_prop ActiveState)"
wait_for 20 answers || fail "quay-meter does not answer on 9108"
session idle
session idle
session authenticating
sessions_show() {
  local m
  m=$(scrape) || return 1
  [[ $(value "$m" 'proftpd_connections{state="idle"}') == 2 &&
     $(value "$m" 'proftpd_connections{state="(authenticating)"}') == 1 ]]
}
wait_for 20 sessions_show || fail "the sessions do not show: $(scrape | grep -v '^#')"
metrics=$(scrape)
check "proftpd_up is not 1: $(grep '^proftpd_up' <<<"$metrics")" \
  test "$(value "$metrics" proftpd_up)" = 1
check "the unit's type is not notify" test "$(unit_prop Type)" = notify
log_mode=$(in_ct stat -c '%U:%G %a' /var/log/tidewatch/quay-meter.log)
check "the log file is $log_mode, not quay-meter:adm 640" test "$log_mode" = "quay-meter:adm 640"
STATE=/var/lib/quay-meter/state
state_dir=$(in_ct stat -c '%U:%G %a' "${STATE%/*}") || fail "systemd did not make ${STATE%/*}"
check "the state directory is $state_dir, not quay-meter:quay-meter 755" \
  test "$state_dir" = "quay-meter:quay-meter 755"
check "a state file was written with no log followed" eval '! in_ct test -e "$STATE"'
log "active, proftpd_up 1, three sessions, log file quay-meter:adm 640, no state file (at ${SECONDS}s)"

# --------------------------------------------------------------------------------- stop --
in_ct systemctl stop quay-meter || fail "systemctl stop failed"
check "stopped with result $(unit_prop Result)" test "$(unit_prop Result)" = success
check "stopped in state $(unit_prop ActiveState)" test "$(unit_prop ActiveState)" = inactive
in_ct tail -n 3 /var/log/tidewatch/quay-meter.log | grep -q 'Exit exporter server completed' ||
  fail "the log does not end with a clean exit: $(in_ct tail -n 5 /var/log/tidewatch/quay-meter.log)"
log "stopped cleanly (at ${SECONDS}s)"

# ------------------------------------------------------------------------ broken YAML --
in_ct cp /etc/tidewatch/quay-meter.yaml /root/quay-meter.yaml.good
in_ct sh -c 'printf "port: [9108\n" >>/etc/tidewatch/quay-meter.yaml'
if in_ct timeout 60 systemctl restart quay-meter 2>/dev/null; then
  fail "systemctl restart succeeded with a broken configuration"
fi
check "the unit is $(unit_prop ActiveState) after a failed start, not failed or restarting" \
  eval '[[ $(unit_prop ActiveState) != active ]]'
if answers; then fail "something answers on 9108 with a broken configuration"; fi
in_ct journalctl -u quay-meter --no-pager -n 50 2>/dev/null | grep -q 'quay-meter.yaml:' ||
  fail "the journal does not name the file: $(in_ct journalctl -u quay-meter --no-pager -n 5)"
in_ct cp /root/quay-meter.yaml.good /etc/tidewatch/quay-meter.yaml
in_ct systemctl reset-failed quay-meter 2>/dev/null || true
in_ct systemctl start quay-meter || fail "the start with the configuration restored failed"
wait_for 20 answers || fail "quay-meter does not answer after the configuration was restored"
log "a broken configuration fails the restart and nothing listens (at ${SECONDS}s)"

# ------------------------------------------------------------------------------ SIGHUP --
pid=$(unit_prop MainPID)
# Through systemd: the minimal root has no kill(1), and this is how an operator would send it.
in_ct systemctl kill --kill-whom=main --signal=SIGHUP quay-meter
restarted() { active && [[ $(unit_prop MainPID) != "$pid" && $(unit_prop MainPID) != 0 ]]; }
wait_for 30 restarted || fail "SIGHUP did not bring the service back: $(unit_prop ActiveState)"
wait_for 20 answers || fail "quay-meter does not answer after the SIGHUP"
log "SIGHUP: restarted (at ${SECONDS}s)"

# ---------------------------------------------------------------- log directory removed --
in_ct systemctl stop quay-meter
in_ct rm -rf /var/log/tidewatch
in_ct systemctl start quay-meter ||
  fail "the start without the log directory failed: $(unit_prop Result): $(in_ct journalctl -u quay-meter --no-pager -n 12)"
wait_for 20 answers || fail "quay-meter does not answer after the log directory was made again"
dir_mode=$(in_ct stat -c '%U:%G %a' /var/log/tidewatch)
check "the log directory came back as $dir_mode" test "$dir_mode" = "quay-meter:adm 2750"
log "log directory removed: made again, started (at ${SECONDS}s)"

# ------------------------------------------------------------------ the transfer log --
# From here the unit follows ProFTPD's transfer log as docs/transfer-log.md sets it up: the flag in
# /etc/default/quay-meter and the group adm by a drop-in. The file is made as logrotate's "create
# 640 root adm" makes it; ProFTPD's first transfer would make it readable by root alone.
# The drop-in's ExecStopPost= makes the transfers that are written while the exporter is down in
# a restart by systemctl, by Restart= or by dpkg: systemd runs it after the exporter has ended and
# before it starts again, a moment that nothing outside the unit can hold open.
XFERLOG=/var/log/proftpd/xferlog
UPLOADS='proftpd_transfers_total{completion="complete",direction="upload"}'
WRITTEN=0   # uploads ProFTPD has confirmed and logged, all of them since the transfer log was set
logged_lines() { in_ct sh -c "wc -l <$XFERLOG"; }
in_ct sh -c "touch $XFERLOG && chgrp adm $XFERLOG && chmod 0640 $XFERLOG"
check "$XFERLOG is not empty before the first transfer" test "$(logged_lines)" = 0
in_ct mkdir -p /etc/systemd/system/quay-meter.service.d
in_ct sh -c "printf '%s\n' '[Service]' 'SupplementaryGroups=adm' \
  'ExecStopPost=+/bin/bash /root/uploads.sh --pending $FTP_USER $FTP_PASS' \
  >/etc/systemd/system/quay-meter.service.d/e2e-transfers.conf"
in_ct sed -i "s|^ARGS=\"\"\$|ARGS=\"--transfer_log=$XFERLOG\"|" /etc/default/quay-meter
in_ct grep -qx "ARGS=\"--transfer_log=$XFERLOG\"" /etc/default/quay-meter ||
  fail "ARGS was not set: $(in_ct grep ARGS= /etc/default/quay-meter)"
in_ct systemctl daemon-reload
# Each restart below is a start, and this test makes more of them in a minute than the unit's
# start limit lets an operator make: that limit was for a broken configuration, not for this.
in_ct systemctl reset-failed quay-meter
in_ct systemctl restart quay-meter || fail "the restart with --transfer_log failed: $(unit_prop Result)"
wait_for 20 answers || fail "quay-meter does not answer with --transfer_log"

# COUNT TAG: COUNT uploads in one session; adds them to WRITTEN.
uploads() {
  local made
  made=$(in_ct bash /root/uploads.sh "$FTP_USER" "$FTP_PASS" "$1" "$2") ||
    fail "the $2 uploads failed: $(in_ct tail -n 3 "$XFERLOG")"
  check "$made of $1 $2 uploads were made" test "$made" = "$1"
  WRITTEN=$(( WRITTEN + made ))
}
# COUNT TAG: COUNT uploads for the unit's ExecStopPost=, at its next stop.
uploads_while_down() { in_ct sh -c "echo '$1 $2' >/root/uploads.pending"; }
# COUNT TAG: the uploads of uploads_while_down were made; adds them to WRITTEN.
uploads_were_made_while_down() {
  local made
  check "the ExecStopPost= did not run: /root/uploads.pending is still there" \
    eval '! in_ct test -e /root/uploads.pending'
  made=$(in_ct cat /root/uploads.done 2>/dev/null) || fail "the ExecStopPost= left no result"
  in_ct rm -f /root/uploads.done
  check "the $2 uploads while the exporter was down: $made, not $1" test "$made" = "$1"
  WRITTEN=$(( WRITTEN + made ))
}
counts_all() { local m; m=$(scrape "$1") && [[ $(value "$m" "$UPLOADS") == "$WRITTEN" ]]; }
# PORT WHAT: the exporter counts every upload ProFTPD logged exactly once, and nothing else; a
# second scrape finds the same, and the state file, once lines were read, is the service's own.
counts_exact() {
  local port=$1 what=$2 m series want lines
  lines=$(logged_lines)
  check "after $what ProFTPD logged $lines lines for $WRITTEN uploads" test "$lines" = "$WRITTEN"
  wait_for 20 counts_all "$port" ||
    fail "after $what: $(value "$(scrape "$port")" "$UPLOADS") uploads counted, $WRITTEN written"
  m=$(scrape "$port") || fail "the scrape after $what failed"
  for series in "$UPLOADS=$WRITTEN" \
      'proftpd_transfers_total{completion="incomplete",direction="upload"}=0' \
      'proftpd_transfers_total{completion="complete",direction="download"}=0' \
      'proftpd_transfers_total{completion="incomplete",direction="download"}=0' \
      'proftpd_exporter_transfer_log_unreadable_lines_total=0' \
      'proftpd_exporter_transfer_log_readable=1' \
      'proftpd_exporter_transfer_log_unread_bytes=0'; do
    want=${series##*=}
    check "after $what ${series%=*} is $(value "$m" "${series%=*}"), not $want" \
      test "$(value "$m" "${series%=*}")" = "$want"
  done
  (( WRITTEN == 0 )) ||
    check "after $what the state file is $(in_ct stat -c '%U:%G %a' "$STATE" 2>&1)" \
      test "$(in_ct stat -c '%U:%G %a' "$STATE" 2>&1)" = "quay-meter:quay-meter 600"
}
counts_exact 9108 "the start with --transfer_log"
log "following $XFERLOG, 0 uploads counted (at ${SECONDS}s)"

# ------------------------------------------------------------------------------ restart --
# Before the restart: uploads read by a scrape, and uploads no scrape read, which the restarted
# exporter must find after the place the state file kept.
uploads 2 before-restart
counts_exact 9108 "uploads before the restart"
uploads 1 unread-restart
uploads_while_down 3 down-restart
in_ct systemctl restart quay-meter || fail "systemctl restart failed: $(unit_prop Result)"
uploads_were_made_while_down 3 down-restart
wait_for 20 answers || fail "quay-meter does not answer after the restart"
uploads 2 after-restart
counts_exact 9108 "a restart"
log "restart: $WRITTEN uploads written (before, while down, after), $WRITTEN counted (at ${SECONDS}s)"

# ------------------------------------------------------------------------------ SIGKILL --
uploads 2 before-kill
counts_exact 9108 "uploads before the SIGKILL"
uploads 1 unread-kill
uploads_while_down 2 down-kill
pid=$(unit_prop MainPID)
in_ct systemctl kill -s SIGKILL quay-meter
# Restart=on-failure brings it back after RestartSec=.
wait_for 30 restarted || fail "the SIGKILL did not bring the service back: $(unit_prop ActiveState)"
uploads_were_made_while_down 2 down-kill
wait_for 20 answers || fail "quay-meter does not answer after the SIGKILL"
uploads 2 after-kill
counts_exact 9108 "a SIGKILL and Restart="
log "SIGKILL: $WRITTEN uploads written, $WRITTEN counted (at ${SECONDS}s)"

# ------------------------------------------------------------------------------ upgrade --
# The package's postinst restarts the unit: the uploads while down are written in that restart.
uploads 2 before-upgrade
counts_exact 9108 "uploads before the upgrade"
uploads 1 unread-upgrade
uploads_while_down 2 down-upgrade
in_ct sh -c 'printf "port: 9109\n" >>/etc/tidewatch/quay-meter.yaml'
in_ct cp /etc/tidewatch/quay-meter.yaml /root/quay-meter.yaml.edited
in_ct dpkg -i /root/quay-meter-upgrade.deb </dev/null >"$WORK/dpkg-upgrade.log" 2>&1 ||
  fail "the upgrade failed: $(tail -n 20 "$WORK/dpkg-upgrade.log")"
in_ct cmp -s /etc/tidewatch/quay-meter.yaml /root/quay-meter.yaml.edited ||
  fail "the upgrade changed the edited configuration"
check "the upgrade left the unit $(unit_prop ActiveState)" active
uploads_were_made_while_down 2 down-upgrade
wait_for 20 answers 9109 || fail "the upgraded exporter does not answer on the edited port 9109"
uploads 2 after-upgrade
counts_exact 9109 "the upgrade"
log "upgrade to $version+e2e1 kept the edited configuration; $WRITTEN uploads written, $WRITTEN counted (at ${SECONDS}s)"

# ------------------------------------------------------------------------------- remove --
# The drop-in is this test's, not the package's: it goes before the package does.
in_ct rm -r /etc/systemd/system/quay-meter.service.d
in_ct systemctl daemon-reload
in_ct dpkg --remove quay-meter >"$WORK/dpkg-remove.log" 2>&1 ||
  fail "the remove failed: $(tail -n 20 "$WORK/dpkg-remove.log")"
check "the remove took the state file" in_ct test -s "$STATE"
log "removed: the state file is kept (at ${SECONDS}s)"

# -------------------------------------------------------------------------------- purge --
in_ct dpkg --purge quay-meter >"$WORK/dpkg-purge.log" 2>&1 ||
  fail "the purge failed: $(tail -n 20 "$WORK/dpkg-purge.log")"
left=$(in_ct find /etc /var /usr /lib -xdev \( -name '*quay-meter*' -o -name '*quay_meter*' \
  -o -path /var/log/tidewatch -o -path /etc/tidewatch \) -print 2>/dev/null || true)
[[ -z $left ]] || fail "left after the purge: ${left//$'\n'/ }"
check "the purge left ${STATE%/*}" eval '! in_ct test -e "${STATE%/*}"'
in_ct getent passwd quay-meter >/dev/null || fail "the purge removed the system user"
if answers; then fail "something still answers on 9108 after the purge"; fi
log "purged: only the system user is left (at ${SECONDS}s)"
echo PASS
