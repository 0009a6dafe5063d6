# Sourced by the end-to-end tests that run a Debian root in systemd-nspawn: the cached root made
# by mmdebstrap from the archive this machine's apt uses, and the clean-up of a container.
#
#   make_cached_root TAR LOG MMDEBSTRAP_ARGS...  makes TAR once (mmdebstrap's output in LOG)
#   nspawn_cgroups                               every cgroup directory, sorted (before a start)
#   stop_nspawn PID TENTHS BEFORE                ends the nspawn PID (SIGTERM, then SIGKILL after
#                                                TENTHS tenths of a second) and removes the cgroups
#                                                it made that are not in the file BEFORE, and
#                                                nspawn's state directory if it made that too

# nspawn's own state directory on the host, and whether it was there before this test.
NSPAWN_RUN=/run/systemd/nspawn
NSPAWN_RUN_BEFORE=1
[[ -e $NSPAWN_RUN ]] || NSPAWN_RUN_BEFORE=0

# Every cgroup directory of every hierarchy (nspawn makes "supervisor" and "payload" groups in the
# ones it uses).
nspawn_cgroups() { find /sys/fs/cgroup -mindepth 2 -maxdepth 5 -type d 2>/dev/null | sort; }

make_cached_root() {
  local tar=$1 log=$2 f sources=()
  shift 2
  [[ -f $tar ]] && return 0
  mkdir -p -- "$(dirname -- "$tar")"
  # The archive this machine's apt uses, with its keys.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -s $f ]] && sources+=("$f")
  done
  (( ${#sources[@]} )) || { echo "apt has no sources on this machine" >"$log"; return 1; }
  if ! mmdebstrap "$@" "$tar.part.tar" "${sources[@]}" >"$log" 2>&1; then
    rm -f -- "$tar.part.tar"
    return 1
  fi
  mv -- "$tar.part.tar" "$tar"
}

stop_nspawn() {
  local pid=$1 tenths=$2 before=$3 i dir
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    # nspawn turns SIGTERM into an orderly end of what runs in the container.
    kill -TERM "$pid"
    for (( i = 0; i < tenths; i++ )); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    wait "$pid" 2>/dev/null
  fi
  # The container's cgroups, deepest first (a cgroup directory goes with rmdir once empty).
  if [[ -f $before ]]; then
    nspawn_cgroups | comm -13 "$before" - | sort -r | while IFS= read -r dir; do
      rmdir -- "$dir" 2>/dev/null
    done
  fi
  if (( ! NSPAWN_RUN_BEFORE )) && [[ -d $NSPAWN_RUN ]]; then
    find "$NSPAWN_RUN" -depth -type d -empty -delete 2>/dev/null
  fi
  return 0
}
