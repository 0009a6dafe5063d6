#!/usr/bin/env bash
# scripts/install-deps against stand-ins for dpkg-checkbuilddeps, dpkg-query, dpkg and apt-get on
# a private PATH: one case a row, from a machine that has everything to a bare one, and each way
# apt can fail. Nothing here calls the real apt or dpkg, so it is fast and needs no network.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SCRIPT=$(cd "$HERE/../../scripts" && pwd)/install-deps
WORK=$(mktemp -d /tmp/qm-install-deps-XXXXXX)
trap 'rm -rf -- "$WORK"' EXIT

# The tools install-deps uses besides the stand-ins, linked into each case's PATH.
TOOLS=(bash dirname id mktemp rm tee grep tail awk readlink sleep chmod cat cp touch)
TIMEOUT=$(command -v timeout)

# ------------------------------------------------------------------------------ stand-ins --
# Each reads its behaviour from files in $STATE and appends its arguments to $STATE/calls.
write_standins() {
  local bin=$1
  cat >"$bin/apt-get" <<'SH'
#!/bin/bash
echo "apt-get $*" >>"$STATE/calls"
if [[ -e $STATE/lock_held ]]; then
  [[ " $* " == *" DPkg::Lock::Timeout="* ]] || echo "called without a lock timeout" >>"$STATE/calls"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
case " $* " in
  *" update "*)
    [[ -e $STATE/update_fails ]] && { cat "$STATE/update_fails" >&2; exit 100; }
    echo "Reading package lists..." ;;
  *" -s build-dep "*)
    [[ -e $STATE/plan_fails ]] && { cat "$STATE/plan_fails"; echo "E: Unable to correct problems, you have held broken packages." >&2; exit 100; }
    for p in $(cat "$STATE/missing"); do echo "Inst $p (1.0 Debian:12 [amd64])"; done
    for p in $(cat "$STATE/missing"); do echo "Conf $p (1.0 Debian:12 [amd64])"; done ;;
  *" -y build-dep "*)
    [[ -e $STATE/install_fails ]] && { cat "$STATE/install_fails" >&2; exit 100; }
    echo "Setting up what was asked for"
    if [[ ! -e $STATE/install_changes_nothing ]]; then
      touch "$STATE/met"
      cp "$STATE/standin-checkbuilddeps" "$STATE/bin/dpkg-checkbuilddeps"  # dpkg-dev came with it
    fi ;;
  *) echo "unexpected apt-get call" >&2; exit 99 ;;
esac
SH
  cat >"$STATE/standin-checkbuilddeps" <<'SH'
#!/bin/bash
echo "dpkg-checkbuilddeps $*" >>"$STATE/calls.dpkg"
[[ -e $STATE/met ]] && exit 0
echo "dpkg-checkbuilddeps: error: Unmet build dependencies: $(cat "$STATE/missing")" >&2
exit 1
SH
  # dpkg-query knows build-essential only once it is installed, and exits 1 for a package it never
  # heard of, as the real one does.
  cat >"$bin/dpkg-query" <<'SH'
#!/bin/bash
if [[ -e $STATE/met || -e $STATE/build_essential_present ]]; then printf 'ii '; exit 0; fi
echo "dpkg-query: no packages found matching build-essential" >&2
exit 1
SH
  cat >"$bin/dpkg" <<'SH'
#!/bin/bash
[[ $1 == --audit && -e $STATE/audit ]] && cat "$STATE/audit"
exit 0
SH
  printf '#!/bin/bash\nexec "$@"\n' >"$bin/sudo"
  chmod 755 "$bin"/* "$STATE/standin-checkbuilddeps"
}

# ---------------------------------------------------------------------------------- cases --
# Each case sets up $STATE and sets ARGS, WANT_STATUS, WANT_SAID (extended regular expressions,
# each of which some line install-deps prints must match) and WANT_CALLS (the apt-get calls, one a
# line, in order; "" for none).
case_all_present() {
  touch "$STATE/met"
  ARGS=(); WANT_STATUS=0; WANT_SAID='^$'; WANT_CALLS=''
}
case_some_missing() {
  echo "libfoo-dev libbar-dev" >"$STATE/missing"
  ARGS=(); WANT_STATUS=0
  WANT_SAID="^install-deps: installing 2 packages for 'test \(pkg\.quay-meter\.e2e\)': libfoo-dev libbar-dev$"
  WANT_CALLS='update --error-on=any
-s build-dep --no-install-recommends -P pkg.quay-meter.e2e
-y build-dep --no-install-recommends -P pkg.quay-meter.e2e'
}
case_build_essential_unknown_to_dpkg() {
  # Every listed package is there, but dpkg never heard of build-essential (its query exits 1).
  echo "build-essential" >"$STATE/missing"
  touch "$STATE/checkbuilddeps_passes"
  ARGS=(package); WANT_STATUS=0
  WANT_SAID="installing 1 package for 'package': build-essential$"
  WANT_CALLS='update --error-on=any
-s build-dep --no-install-recommends
-y build-dep --no-install-recommends'
}
case_bare_machine_without_dpkg_dev() {
  echo "build-essential dpkg-dev cmake" >"$STATE/missing"
  rm -f "$STATE/bin/dpkg-checkbuilddeps"
  ARGS=(run); WANT_STATUS=0
  WANT_SAID="installing 3 packages for 'run \(nocheck\)'"
  WANT_CALLS='update --error-on=any
-s build-dep --no-install-recommends -P nocheck
-y build-dep --no-install-recommends -P nocheck'
}
case_archive_out_of_reach() {
  echo "cmake" >"$STATE/missing"
  echo "E: Failed to fetch http://deb.debian.org/debian/dists/bookworm/InRelease  Temporary failure resolving 'deb.debian.org'" \
    >"$STATE/update_fails"
  ARGS=(); WANT_STATUS=1
  WANT_SAID='^install-deps: apt-get update failed \(status 100\): the Debian archive could not be reached'
  WANT_CALLS='update --error-on=any'
}
case_unknown_package_in_list() {
  echo "cmake" >"$STATE/missing"
  printf 'The following packages have unmet dependencies:\n builddeps:./ : Depends: no-such-package but it is not installable\n' \
    >"$STATE/plan_fails"
  ARGS=(); WANT_STATUS=1
  WANT_SAID=('no-such-package but it is not installable'
             'apt cannot find or resolve a package of the list in debian/control')
  WANT_CALLS='update --error-on=any
-s build-dep --no-install-recommends -P pkg.quay-meter.e2e'
}
case_install_fails_half_installed() {
  echo "cmake" >"$STATE/missing"
  echo "E: Sub-process /usr/bin/dpkg returned an error code (1)" >"$STATE/install_fails"
  echo "The following packages are only half configured: cmake" >"$STATE/audit"
  ARGS=(); WANT_STATUS=1
  WANT_SAID=('^install-deps: apt-get build-dep failed \(status 100\)' 'half-installed'
             'only half configured: cmake')
  WANT_CALLS='update --error-on=any
-s build-dep --no-install-recommends -P pkg.quay-meter.e2e
-y build-dep --no-install-recommends -P pkg.quay-meter.e2e'
}
case_lock_held_past_timeout() {
  echo "cmake" >"$STATE/missing"
  touch "$STATE/lock_held"
  export INSTALL_DEPS_LOCK_TIMEOUT=7
  ARGS=(); WANT_STATUS=1
  WANT_SAID='held its lock for more than 7 s'
  WANT_CALLS='update --error-on=any'
}
case_apt_succeeds_but_nothing_changes() {
  echo "cmake" >"$STATE/missing"
  touch "$STATE/install_changes_nothing"
  ARGS=(); WANT_STATUS=1
  WANT_SAID='apt finished, but dependencies are still unmet: .*cmake'
  WANT_CALLS='update --error-on=any
-s build-dep --no-install-recommends -P pkg.quay-meter.e2e
-y build-dep --no-install-recommends -P pkg.quay-meter.e2e'
}
case_unknown_argument() {
  touch "$STATE/met"
  ARGS=(--everything); WANT_STATUS=2; WANT_SAID='^usage: '; WANT_CALLS=''
}
CASES=(all_present some_missing build_essential_unknown_to_dpkg bare_machine_without_dpkg_dev
       archive_out_of_reach unknown_package_in_list install_fails_half_installed
       lock_held_past_timeout apt_succeeds_but_nothing_changes unknown_argument)

# ----------------------------------------------------------------------------------- runner --
passed=0
failed=0
fail_case() { echo "FAIL $1: $2" >&2; failed=$((failed + 1)); }

run_case() {
  local name=$1 tool status said calls want_calls pattern unmatched
  export STATE=$WORK/$name
  mkdir -p "$STATE/bin" "$STATE/tmp"
  : >"$STATE/missing"; : >"$STATE/calls"
  for tool in "${TOOLS[@]}"; do ln -s "$(command -v "$tool")" "$STATE/bin/$tool"; done
  write_standins "$STATE/bin"
  cp "$STATE/standin-checkbuilddeps" "$STATE/bin/dpkg-checkbuilddeps"
  unset INSTALL_DEPS_LOCK_TIMEOUT WANT_SAID
  "case_$name"
  # A check that passes although build-essential is unknown: the listed packages are all there.
  if [[ -e $STATE/checkbuilddeps_passes ]]; then
    printf '#!/bin/bash\nexit 0\n' >"$STATE/bin/dpkg-checkbuilddeps"
    chmod 755 "$STATE/bin/dpkg-checkbuilddeps"
  fi

  said=$(cd "$STATE" && PATH=$STATE/bin TMPDIR=$STATE/tmp "$TIMEOUT" 30 \
    "$(command -v bash)" "$SCRIPT" "${ARGS[@]}" 2>&1 </dev/null)
  status=$?
  # Only the apt-get calls, without the options every call has and the tree's path.
  calls=$(sed -e 's/^apt-get -q -o DPkg::Lock::Timeout=[0-9]* //' -e 's| /[^ ]*/$||' "$STATE/calls")
  want_calls=$WANT_CALLS
  unmatched=''
  for pattern in "${WANT_SAID[@]}"; do
    grep -qE -- "$pattern" <<<"$said" || unmatched=$pattern
  done

  if (( status != WANT_STATUS )); then
    fail_case "$name" "status $status, want $WANT_STATUS; it said:"$'\n'"$said"
  elif [[ -n $unmatched ]]; then
    fail_case "$name" "nothing it printed matches /$unmatched/; it said:"$'\n'"$said"
  elif [[ $calls != "$want_calls" ]]; then
    fail_case "$name" "apt-get calls:"$'\n'"$calls"$'\n'"want:"$'\n'"$want_calls"
  elif grep -q 'called without a lock timeout' "$STATE/calls"; then
    fail_case "$name" "apt-get was called without DPkg::Lock::Timeout"
  elif [[ -n $(ls -A "$STATE/tmp") ]]; then
    fail_case "$name" "left temporary files: $(ls -A "$STATE/tmp")"
  elif (( WANT_STATUS == 1 )) && [[ $(grep -c '^install-deps: ' <<<"$said") -lt 1 ]]; then
    fail_case "$name" "failed without a line of its own"
  else
    echo "ok $name"
    passed=$((passed + 1))
  fi
}

for name in "${CASES[@]}"; do run_case "$name"; done
echo "$passed passed, $failed failed"
(( failed == 0 ))
