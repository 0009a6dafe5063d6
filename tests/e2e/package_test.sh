#!/usr/bin/env bash
# The Debian package end to end: build it (nocheck) from this tree, install it with dpkg -i,
# check what it installed, verify its systemd unit, run the installed binary as the quay-meter
# user without privileges against a real ProFTPD with the installed configuration moved to a
# test port, scrape it, then purge the package and check that only the system user, which Debian
# keeps, is left of it.
#
# The package is installed on this machine, so the test runs only as root, one at a time (a
# lock), never purges a quay-meter that it did not install itself, keeps package scripts from
# starting the service (a temporary policy-rc.d) and purges on every way out.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$HERE/proftpd_harness.sh"
source "$HERE/package_build.sh"
e2e_require
for tool in dpkg-buildpackage dh dpkg-deb systemd-analyze setpriv promtool lintian; do
  command -v "$tool" >/dev/null || e2e_fail "$tool is not installed (scripts/install-deps)"
done

PACKAGE=quay-meter
LOCK=/run/lock/quay-meter-package-test.lock
# Present while this test may have the package installed; a left-over one means an earlier run
# was killed half way, and its package is ours to purge.
MARKER=/run/quay-meter-package-test.installed
POLICY=/usr/sbin/policy-rc.d
OWN_POLICY=0
WORK=$(mktemp -d /tmp/qm-package-XXXXXX)
LOG_DIR=/var/log/tidewatch

installed() { dpkg-query -W -f='${db:Status-Status}' "$PACKAGE" 2>/dev/null | grep -qv '^not-installed$'; }

# Runs dpkg with the arguments; waits (bounded) while another dpkg or apt holds the lock.
dpkg_locked() {
  local i
  for (( i = 0; i < 90; i++ )); do
    if dpkg "$@" >"$WORK/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$WORK/dpkg.log" || { cat "$WORK/dpkg.log" >&2; return 1; }
    sleep 2
  done
  cat "$WORK/dpkg.log" >&2
  return 1
}

purge() {
  if [[ -e $MARKER ]]; then
    installed && dpkg_locked --purge "$PACKAGE"
    rm -f -- "$MARKER"
  fi
}

cleanup() {
  local status=$?
  set +e
  trap '' PIPE
  e2e_cleanup   # the exporter first: its log file is the package's to purge
  purge || status=1
  if (( OWN_POLICY )); then rm -f -- "$POLICY"; fi
  if (( status != 0 )) && [[ -f $WORK/build.log ]]; then
    echo "--- package build (last lines)"; tail -n 30 "$WORK/build.log"
  fi
  rm -rf -- "$WORK"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

check() {  # check DESCRIPTION COMMAND...: fails the test with DESCRIPTION unless COMMAND succeeds
  local what=$1; shift
  "$@" || e2e_fail "$what"
}

# ------------------------------------------------------------------------------ build --
# QM_PACKAGE_DEB names a package built before, to iterate on the rest of the test.
started=$SECONDS
# The lock covers the build too: package builds of every working tree share one stage directory.
exec 9>"$LOCK"
flock -w 1500 9 || e2e_fail "another package test holds $LOCK"
if [[ -n ${QM_PACKAGE_DEB:-} ]]; then
  mkdir -p "$WORK/dist" && cp -- "$QM_PACKAGE_DEB" "$WORK/dist/"
else
  build_test_package "$WORK/dist" "$WORK/build.log" || e2e_fail "the package build failed"
fi
build_seconds=$(( SECONDS - started ))
version=$(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
debs=("$WORK"/dist/*.deb)
check "expected exactly ${PACKAGE}_${version}_$arch.deb, got: ${debs[*]##*/}" \
  test "${#debs[@]}" -eq 1 -a "${debs[0]##*/}" = "${PACKAGE}_${version}_${arch}.deb"
DEB=${debs[0]}
e2e_log "built ${DEB##*/} in ${build_seconds}s"

depends=$(dpkg-deb -f "$DEB" Depends)
check "Depends lacks the shared libraries: $depends" grep -q 'libprometheus-cpp-core' <<<"$depends"
check "Depends lacks libc: $depends" grep -q 'libc6 (>=' <<<"$depends"
check "Recommends is not proftpd-core" test "$(dpkg-deb -f "$DEB" Recommends)" = proftpd-core
# Debian's checks of a package, the pedantic ones too; an override in the package says its reason.
lintian --pedantic "$DEB" >"$WORK/lintian.log" 2>&1 || e2e_fail "lintian failed: $(tail -n 20 "$WORK/lintian.log")"
findings=$(grep -E '^[EWIP]: ' "$WORK/lintian.log" || true)
check "lintian --pedantic finds: $findings" test -z "$findings"

# ---------------------------------------------------------------------------- install --
if installed; then
  [[ -e $MARKER ]] || e2e_fail "$PACKAGE is installed on this machine; the test would purge it"
  e2e_log "purging $PACKAGE left behind by an interrupted run"
  purge
fi
if [[ ! -e $POLICY ]]; then
  printf '#!/bin/sh\n# Set by the quay_meter package test for its run only.\nexit 101\n' >"$POLICY"
  chmod 755 "$POLICY"
  OWN_POLICY=1
fi

# What of the package's paths, and of anything named after it, exists before: the purge must
# leave nothing beyond that.
WATCHED=(/etc /var /usr /lib /opt)
# man-db's cache of formatted pages is man-db's, not the package's: a `man` run by anyone while
# the package was installed leaves a page there, and man-db drops it when it finds it stale.
named_after() {
  find "${WATCHED[@]}" -xdev -path /var/cache/man -prune -o \
    \( -name '*quay-meter*' -o -name '*quay_meter*' \) -print 2>/dev/null | sort
}
named_after >"$WORK/named.before"
dpkg-deb --fsys-tarfile "$DEB" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$WORK/paths"
while IFS= read -r path; do
  if [[ -e $path || -L $path ]]; then printf '%s\n' "$path"; fi
done <"$WORK/paths" >"$WORK/paths.before"
log_dir_before=0
[[ -e $LOG_DIR ]] && log_dir_before=1

: >"$MARKER"
dpkg_locked -i "$DEB" || e2e_fail "dpkg -i failed"
e2e_log "installed (at ${SECONDS}s)"

# ----------------------------------------------------------------------- installed files --
for f in /usr/bin/quay_meter /lib/systemd/system/quay-meter.service /etc/tidewatch/quay-meter.yaml \
         /etc/default/quay-meter /usr/share/man/man1/quay_meter.1.gz; do
  check "$f is missing" test -f "$f"
done
check "/usr/bin/quay_meter is not executable" test -x /usr/bin/quay_meter
for f in quay-meter.rules.yml quay-meter.rules.test.yml quay-meter.dashboard.json prometheus.yml; do
  check "example $f differs from ops/$f" cmp -s "/usr/share/doc/$PACKAGE/examples/$f" "$SRC/ops/$f"
done
check "the configuration differs from ops/quay-meter.yaml" \
  cmp -s /etc/tidewatch/quay-meter.yaml "$SRC/ops/quay-meter.yaml"
# The README and the manual in docs/, as in the tree (dh_compress gzips the larger ones), where
# the man page and /etc/default/quay-meter send the reader.
installed_doc() {  # installed_doc PATH-UNDER-THE-TREE: the installed copy is the tree's file
  local doc=/usr/share/doc/$PACKAGE/$1
  if [[ -f $doc.gz ]]; then zcat -- "$doc.gz" | cmp -s - "$SRC/$1"; else cmp -s -- "$doc" "$SRC/$1"; fi
}
for f in README.md "$SRC"/docs/*.md; do
  f=${f#"$SRC/"}
  check "the installed $f is missing or differs from the tree's" installed_doc "$f"
done
conffiles=$(dpkg-query -W -f='${Conffiles}' "$PACKAGE")
for f in /etc/tidewatch/quay-meter.yaml /etc/default/quay-meter; do
  check "$f is not a conffile" grep -q "^ $f " <<<"$conffiles"
done
check '/etc/default/quay-meter does not set ARGS=""' grep -qx 'ARGS=""' /etc/default/quay-meter
# The man page is the binary's own --help-man, and man can render it.
zcat /usr/share/man/man1/quay_meter.1.gz >"$WORK/man.roff"
/usr/bin/quay_meter --help-man >"$WORK/help-man.roff" 2>/dev/null
check "the man page is not the output of --help-man" cmp -s "$WORK/man.roff" "$WORK/help-man.roff"
# Rendered from the private copy: man-db caches a formatted page of a file under /usr/share/man,
# and that cache is man-db's, not the package's, so it would outlive the purge below.
check "man cannot render the man page" \
  bash -c "MANWIDTH=80 man -l '$WORK/man.roff' 2>/dev/null | grep -q -- --config"

# The installed examples are complete: the rules pass their tests where they lie.
(cd "/usr/share/doc/$PACKAGE/examples" && promtool test rules quay-meter.rules.test.yml >/dev/null &&
  promtool check config prometheus.yml >/dev/null) || e2e_fail "promtool refused the installed examples"

# The system user, and its log directory.
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd quay-meter) || e2e_fail "no user quay-meter"
check "quay-meter (uid $uid) is not a system user" test "$uid" -lt 1000
check "quay-meter has the login shell $shell" test "$shell" = /usr/sbin/nologin
check "quay-meter has the home $home" test "$home" = /nonexistent
check "no group quay-meter" eval "getent group quay-meter >/dev/null"
check "$LOG_DIR is not quay-meter:adm with mode 2750: $(stat -c '%U:%G %a' "$LOG_DIR")" \
  test "$(stat -c '%U:%G %a' "$LOG_DIR")" = "quay-meter:adm 2750"

# ------------------------------------------------------------------------- systemd unit --
UNIT=/lib/systemd/system/quay-meter.service
systemd-analyze verify "$UNIT" >"$WORK/verify.log" 2>&1 ||
  e2e_fail "systemd-analyze verify: $(cat "$WORK/verify.log")"
check "systemd-analyze verify warned: $(cat "$WORK/verify.log")" test ! -s "$WORK/verify.log"
unit_value() { sed -n "s/^$1=//p" "$UNIT"; }
check "the unit does not run as quay-meter" test "$(unit_value User)" = quay-meter
exec_start='/usr/bin/quay_meter --strict_config --scrape_traces=false --state_file=/var/lib/quay-meter/state $ARGS'
check "ExecStart is not $exec_start" test "$(unit_value ExecStart)" = "$exec_start"
# The state file's directory: systemd makes it, owned by the unit's user, writable in the sandbox.
check "the unit has no StateDirectory=quay-meter" test "$(unit_value StateDirectory)" = quay-meter
check "the unit is not Type=notify" test "$(unit_value Type)" = notify
check "the unit has no start limit" test -n "$(unit_value StartLimitBurst)"
check "a SIGHUP does not restart the unit" test "$(unit_value RestartForceExitStatus)" = SIGHUP
check "the unit leaves the descriptor limit to the exporter" test -n "$(unit_value LimitNOFILE)"
check "no tmpfiles.d line for $LOG_DIR" \
  grep -q "^d $LOG_DIR " /usr/lib/tmpfiles.d/quay-meter.conf
systemd-analyze security --offline=yes "$UNIT" >"$WORK/security.log" 2>&1 ||
  e2e_fail "systemd-analyze security: $(tail -n 5 "$WORK/security.log")"
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$WORK/security.log")
check "systemd-analyze security rates the unit ${exposure:-?}, above 2.0" \
  awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }'
# "-": the directory may be missing when the sandbox is set up; the ExecStartPre= makes it again.
check "the unit may not write to $LOG_DIR" test "$(unit_value ReadWritePaths)" = "-$LOG_DIR"
check "the unit keeps capabilities" test -z "$(unit_value CapabilityBoundingSet)"
check "the unit is not enabled for multi-user.target" \
  test -L /etc/systemd/system/multi-user.target.wants/quay-meter.service
e2e_log "files, user, log directory and unit checked (at ${SECONDS}s)"

# ----------------------------------------- the installed binary as quay-meter, real ProFTPD --
e2e_start_proftpd
e2e_session idle
E2E_EXPORTER_PORT=$(e2e_free_port 1)
# The installed configuration with only the listen address and port changed; the log goes to
# the installed path, which the user must be able to write.
config=$E2E_DIR/quay-meter.yaml
sed -e "s/^#address: 0\.0\.0\.0\$/address: $E2E_HOST/" -e "s/^#port: 9108\$/port: $E2E_EXPORTER_PORT/" \
  /etc/tidewatch/quay-meter.yaml >"$config"
chmod 644 "$config"
check "the installed configuration no longer holds #address: 0.0.0.0 and #port: 9108" \
  test "$(diff /etc/tidewatch/quay-meter.yaml "$config" | grep -c '^>')" -eq 2
# As the unit would run it: the user's identity, no capabilities, no new privileges, its umask.
(umask 0027 && exec setpriv --reuid=quay-meter --regid=quay-meter --init-groups --no-new-privs \
  --inh-caps=-all --bounding-set=-all -- \
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/bin/quay_meter --config "$config" \
  </dev/null >"$E2E_DIR/exporter.out" 2>"$E2E_DIR/exporter.err") &
E2E_EXPORTER_PID=$!
e2e_wait 20 e2e_exporter_listens_or_ended
e2e_alive "$E2E_EXPORTER_PID" && e2e_port_answers "$E2E_EXPORTER_PORT" ||
  e2e_fail "the installed exporter did not listen: $(tail -n 20 "$E2E_DIR/exporter.err")"
status=$(<"/proc/$E2E_EXPORTER_PID/status")
check "the exporter does not run as quay-meter" \
  test "$(awk '$1 == "Uid:" { print $2 }' <<<"$status")" = "$uid"
check "the exporter holds capabilities" \
  test "$(awk '$1 == "CapEff:" { print $2 }' <<<"$status")" = 0000000000000000

scrape=$(e2e_scrape) || e2e_fail "the scrape failed"
check "proftpd_up is not 1 as quay-meter: $(grep '^proftpd_up' <<<"$scrape")" \
  test "$(e2e_value "$scrape" proftpd_up)" = 1
check "proftpd_users is not 1" test "$(e2e_value "$scrape" proftpd_users)" = 1
check 'proftpd_connections{state="idle"} is not 1' \
  test "$(e2e_value "$scrape" 'proftpd_connections{state="idle"}')" = 1
e2e_log "the installed exporter as quay-meter scraped proftpd_up 1, one idle session (at ${SECONDS}s)"
check "no log file in $LOG_DIR" test -f "$LOG_DIR/quay-meter.log"
check "the log file is not quay-meter:adm 640: $(stat -c '%U:%G %a' "$LOG_DIR/quay-meter.log"), $(head -c 300 "$LOG_DIR/quay-meter.log")" \
  test "$(stat -c '%U:%G %a' "$LOG_DIR/quay-meter.log")" = "quay-meter:adm 640"
e2e_stop_pid "$E2E_EXPORTER_PID"
E2E_EXPORTER_PID=""

# ------------------------------------------------------------------------------- purge --
dpkg_locked --purge "$PACKAGE" || e2e_fail "dpkg --purge failed"
rm -f -- "$MARKER"
if installed; then e2e_fail "$PACKAGE is still installed after the purge"; fi
while IFS= read -r path; do
  if [[ -e $path || -L $path ]]; then printf '%s\n' "$path"; fi
done <"$WORK/paths" >"$WORK/paths.after"
left=$(comm -13 "$WORK/paths.before" "$WORK/paths.after")
[[ -z $left ]] || e2e_fail "left after the purge: ${left//$'\n'/ }"
# A quay_meter run as root with the built-in configuration (another test, on a machine shared
# with other work; ctest runs this test alone) writes the default log path too: only what the
# package's user owns can be the package's.
named_after | while IFS= read -r path; do
  if [[ $path != "$LOG_DIR"/* || $(stat -c %U -- "$path" 2>/dev/null) == quay-meter ]]; then
    printf '%s\n' "$path"
  fi
done >"$WORK/named.after"
left=$(comm -13 "$WORK/named.before" "$WORK/named.after")
[[ -z $left ]] || e2e_fail "left after the purge: ${left//$'\n'/ }"
if (( ! log_dir_before )) && [[ -e $LOG_DIR && $(stat -c %U "$LOG_DIR") == quay-meter ]]; then
  e2e_fail "$LOG_DIR is left after the purge"
fi
# Debian keeps a package's system user: files it owned may still exist elsewhere.
check "the purge removed the user quay-meter" eval "getent passwd quay-meter >/dev/null"
e2e_log "purged: nothing left but the system user quay-meter (at ${SECONDS}s)"
echo PASS
