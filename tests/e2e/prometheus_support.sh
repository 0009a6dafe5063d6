# Shared by the end-to-end tests that run the exporter with a fake ftpwho beside a real Prometheus.
# Sourced; the caller sets WORK (its private directory), PIDS (what cleanup stops) and PROM_PORT.

fail() { echo "FAIL: $*" >&2; exit 1; }

stop_pid() {  # stop_pid PID: SIGTERM, wait up to 15 s, then SIGKILL
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Stops every process in PIDS and removes WORK; after a failure it first shows the last lines of
# each file named in the arguments that exists.
stop_all_and_clean() {
  local status=$1 pid f; shift
  trap '' PIPE  # a reader that went away must not stop the clean-up half way
  for pid in "${PIDS[@]}"; do stop_pid "$pid"; done
  if [[ $status -ne 0 ]]; then
    for f in "$@"; do
      [[ -f $f ]] && { echo "--- $f (last lines)"; tail -n 20 "$f"; }
    done
  fi
  rm -rf -- "$WORK"
}

# A bindable port below the kernel's ephemeral range, where no client socket of a concurrent load
# can take it before the server binds.
free_port() {
  python3 -c '
import random, socket
for _ in range(500):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", random.randint(20000, 32767)))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
else:
    raise SystemExit("no free port")'
}

wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.2 s, false when time runs out
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

api() {  # api PATH [curl args]: the JSON answer of the Prometheus HTTP API
  local path=$1; shift
  curl -sS --max-time 5 "$@" "http://127.0.0.1:$PROM_PORT$path"
}

# query EXPR: the value of the single sample EXPR yields, "none" without one, "many" with several.
query() {
  api /api/v1/query -G --data-urlencode "query=$1" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
if doc.get("status") != "success":
    sys.exit("query failed: %s" % doc.get("error"))
result = doc["data"]["result"]
print("none" if not result else "many" if len(result) > 1 else result[0]["value"][1])'
}

is_value() { [[ $(query "$1") == "$2" ]]; }

# Starts BIN with $WORK/config.yaml (its "port:" line on EXPORTER_PORT) and only $WORK/bin (the
# fake ftpwho) on its PATH, and waits until URL answers. Sets EXPORTER_PID. A port taken by someone
# else between the pick and the exporter's bind ends that start with a bind error; the next try
# moves the configuration, URL and EXPORTER_PORT to a new port.
start_exporter() {
  local url=$1 try old
  for ((try = 0; try < 5; try++)); do
    (cd "$WORK" && exec env -i PATH="$WORK/bin" HOME="$WORK" "$BIN" --config "$WORK/config.yaml" \
      </dev/null >"$WORK/exporter.out" 2>"$WORK/exporter.err") &
    EXPORTER_PID=$!
    PIDS+=("$EXPORTER_PID")
    exporter_serves_or_ended() {
      ! kill -0 "$EXPORTER_PID" 2>/dev/null || curl -sf -o /dev/null --max-time 2 "$url"
    }
    wait_for 20 exporter_serves_or_ended || fail "the exporter does not serve $url"
    kill -0 "$EXPORTER_PID" 2>/dev/null && return 0
    grep -q 'bind: address already in use' "$WORK/exporter.err" ||
      fail "the exporter exited during start-up"
    old=$EXPORTER_PORT
    EXPORTER_PORT=$(free_port)
    sed -i "s/^port: $old\$/port: $EXPORTER_PORT/" "$WORK/config.yaml"
    url=${url/:$old\//:$EXPORTER_PORT\/}
    rm -f -- "$WORK/log/quay-meter.log"  # the next start's log alone
  done
  fail "the exporter found no free port in 5 tries"
}
