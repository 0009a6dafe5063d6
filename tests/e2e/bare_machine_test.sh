#!/usr/bin/env bash
# The README's set-up commands on a bare machine: a minimal Debian 12 root (mmdebstrap minbase
# with git and make, made once from the archive this machine's apt uses and cached under
# ~/.cache/quay-meter/), a fresh copy each run, entered as root with systemd-nspawn, apt reaching
# the archive. Inside it, in a clean clone of the commit under test:
#
#   (default)  `make run` installs what it needs, builds and serves /metrics (with proftpd_up) and
#              the landing page at /; then `make test-unit` builds and passes the unit tests.
#   --full     `make test`, every test (make test-bare). The tests that need a container of
#              their own or the machine's service manager skip there, saying why.
#
# The packages apt downloads are kept in ~/.cache/quay-meter/bare-apt-archives, so a run after
# the first downloads only what changed in the archive. The first argument (the binary under test,
# as ctest passes it) is not used: the root builds its own.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
source "$HERE/debian_root.sh"

mode=quick
for arg in "$@"; do
  [[ $arg == --full ]] && mode=full
done

log() { printf 'e2e: %s\n' "$*" >&2; }
fail() { log "FAIL: $*"; exit 1; }
skip() { log "SKIP: $*"; exit 0; }
[[ -z ${QM_BARE_ROOT:-} ]] || skip "already inside a bare-machine root"
[[ $(id -u) -eq 0 ]] || skip "needs root (systemd-nspawn)"
for tool in systemd-nspawn mmdebstrap git flock timeout tar; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done
git -C "$SRC" rev-parse --verify -q HEAD >/dev/null || skip "$SRC is not a git checkout"

SUITE=bookworm
INCLUDE=git,make,ca-certificates
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/quay-meter
ARCHIVES=$CACHE/bare-apt-archives
LOCK=/run/lock/quay-meter-bare-machine.lock
WORK=$(mktemp -d /tmp/qm-bare-XXXXXX)
ROOT=$WORK/root
NSPAWN_PID=""
# Minutes the whole run inside the root may take: the quick run installs a few hundred MB and
# builds the exporter and its unit tests; the full one everything.
if [[ $mode == full ]]; then LIMIT_MIN=150; else LIMIT_MIN=40; fi

cleanup() {
  local status=$?
  set +e
  trap '' PIPE
  stop_nspawn "$NSPAWN_PID" 100 "$WORK/cgroups.before"
  if (( status != 0 )) && [[ -f $WORK/inside.log ]]; then
    echo "--- inside the root (last lines)"
    tail -n 60 "$WORK/inside.log"
  fi
  if [[ -z ${QM_KEEP_TEST_DIRS:-} ]]; then rm -rf --one-file-system -- "$WORK"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One run at a time: they share the package cache.
exec 9>"$LOCK"
flock -w 3600 9 || fail "another bare-machine run holds $LOCK"

# ---------------------------------------------------------------------------- the root --
key=$(printf '%s %s %s' "$SUITE" "$INCLUDE" "bare-v1" | sha256sum | cut -c1-16)
ROOT_TAR=$CACHE/bare-root-$SUITE-$key.tar
if [[ ! -f $ROOT_TAR ]]; then
  log "making the bare $SUITE root (once; cached as $ROOT_TAR)"
  make_cached_root "$ROOT_TAR" "$WORK/mmdebstrap.log" --variant=minbase --include="$INCLUDE" \
    "$SUITE" || { tail -n 20 "$WORK/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }
fi
mkdir -p "$ROOT" "$ARCHIVES/partial"
tar -xf "$ROOT_TAR" -C "$ROOT"
# None of the project's packages: the root is what a new machine is.
for probe in cmake g++ dpkg-checkbuilddeps proftpd; do
  chroot "$ROOT" /bin/sh -c "command -v $probe" >/dev/null 2>&1 && fail "the bare root has $probe"
done

commit=$(git -C "$SRC" rev-parse HEAD)
[[ -z $(git -C "$SRC" status --porcelain --untracked-files=no) ]] ||
  log "note: uncommitted changes in $SRC are not part of the test: it clones commit $commit"
git clone -q --no-hardlinks "$SRC" "$ROOT/root/quay-meter"
git -C "$ROOT/root/quay-meter" checkout -q --detach "$commit"

# A free loopback port for `make run` (the root shares this machine's network, for apt).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null) ||
  port=$(( 20000 + RANDOM % 20000 ))
printf 'address: 127.0.0.1\nport: %s\nlog:\n  log_path: /root/quay_meter.log\n' "$port" \
  >"$ROOT/root/bare.yaml"

# ------------------------------------------------------------------- inside the root --
cat >"$ROOT/root/inside.sh" <<'INSIDE'
#!/bin/bash
# Runs as root in the bare root; every wait is bounded.
set -uo pipefail
mode=$1 port=$2
cd /root/quay-meter
say() { printf 'bare: %s\n' "$*"; }
stamp() { say "$* (at $SECONDS s)"; }

if [[ $mode == full ]]; then
  stamp "make test"
  make test
  status=$?
  stamp "make test ended with status $status"
  exit "$status"
fi

# GET PATH from the exporter with bash's own /dev/tcp (the root has no curl); the reply on stdout.
get() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$1" >&3
  reply=$(timeout 10 cat <&3)
  exec 3<&- 3>&-
  printf '%s' "$reply"
}

stamp "make run"
set -m  # make run in a process group of its own, stopped as one
make run RUN_ARGS="-c /root/bare.yaml" >/root/make-run.log 2>&1 &
run_pid=$!
set +m
metrics=""
for (( i = 0; i < 40 * 60; i++ )); do
  kill -0 "$run_pid" 2>/dev/null || break
  metrics=$(get /metrics 2>/dev/null) && [[ $metrics == *proftpd_up* ]] && break
  sleep 1
done
stamp "first answer from /metrics"
landing=$(get / 2>/dev/null)
kill -TERM -- "-$run_pid" 2>/dev/null
for (( i = 0; i < 100; i++ )); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL -- "-$run_pid" 2>/dev/null
wait "$run_pid" 2>/dev/null
if [[ $metrics != *$'\nproftpd_up '* ]]; then
  say "FAIL: make run did not serve proftpd_up on /metrics; its output:"
  tail -n 40 /root/make-run.log
  exit 1
fi
grep -q '^install-deps: installing .* for '"'"'run (nocheck)'"'"'' /root/make-run.log ||
  { say "FAIL: make run did not say what it installed"; tail -n 40 /root/make-run.log; exit 1; }
for peer in proftpd chromium prometheus mmdebstrap; do
  command -v "$peer" >/dev/null && { say "FAIL: make run installed the test peer $peer"; exit 1; }
done
[[ $landing == *"<title>quay_meter</title>"* ]] ||
  { say "FAIL: / did not answer with the landing page: ${landing:0:300}"; exit 1; }
say "make run: $(grep -m1 '^proftpd_up ' <<<"$metrics"); the landing page at /"

stamp "make test-unit"
make test-unit
status=$?
stamp "make test-unit ended with status $status"
exit "$status"
INSIDE
chmod 755 "$ROOT/root/inside.sh"

log "$mode run of commit ${commit:0:12} in a bare $SUITE root (packages cached in $ARCHIVES)"
nspawn_cgroups >"$WORK/cgroups.before"
started=$SECONDS
timeout --signal=TERM --kill-after=30 "$(( LIMIT_MIN * 60 ))" \
  systemd-nspawn --quiet --register=no --keep-unit --as-pid2 --pipe --directory="$ROOT" \
    --bind="$ARCHIVES:/var/cache/apt/archives" --resolv-conf=copy-host \
    --setenv=QM_BARE_ROOT=1 --setenv=JOBS="$(nproc)" --chdir=/root \
    /root/inside.sh "$mode" "$port" </dev/null >"$WORK/inside.log" 2>&1 &
NSPAWN_PID=$!
status=0
wait "$NSPAWN_PID" || status=$?
NSPAWN_PID=""
grep -E '^bare: |^install-deps: ' "$WORK/inside.log" | cut -c1-400 >&2 || true
(( status != 124 )) || fail "the run inside the root took more than $LIMIT_MIN minutes"
(( status == 0 )) || fail "the run inside the root ended with status $status"
log "PASS: bare $SUITE root, $mode run, $(( SECONDS - started )) s"
