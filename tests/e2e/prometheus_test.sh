#!/usr/bin/env bash
# End to end against a real Prometheus: the exporter (argument 1) runs on a free loopback port
# with a fake ftpwho on a private PATH; promtool must accept its text exposition; then a real
# Prometheus scrapes it every second, once with its default request (text format) and once with
# native histograms on (delimited protocol buffers), and the series it stored are checked through
# its HTTP API. A recording proxy shows which format and coding were negotiated. In text mode a
# report that makes the gather fail must turn the target down, and a good one up again. The
# operator rules of ops/ are loaded and evaluate cleanly, and every query of the Grafana
# dashboard evaluates without error, each panel with data.
set -euo pipefail
# shellcheck source=prometheus_support.sh
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/prometheus_support.sh"

BIN=${1:?usage: prometheus_test.sh QUAY_METER_BINARY}
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
HERE=$(cd "$(dirname "$0")" && pwd)
RECORDER=$HERE/../../scripts/scrape_recorder.py
OPS=$(cd "$HERE/../../ops" && pwd)
PROMETHEUS=${PROMETHEUS:-prometheus}
PROMTOOL=${PROMTOOL:-promtool}

for tool in "$PROMETHEUS" "$PROMTOOL" curl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x $BIN ]] || { echo "FAIL: $BIN is not an executable" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qm-e2e-prometheus.XXXXXX)
PIDS=()

cleanup() {
  stop_all_and_clean $? "$WORK"/exporter.err "$WORK"/log/quay-meter.log "$WORK"/prometheus-*.log \
    "$WORK"/recorded-*
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the exporter, with a fake ftpwho that prints $WORK/ftpwho.out
set_report() {
  printf '%s' "$1" >"$WORK/ftpwho.tmp"
  mv "$WORK/ftpwho.tmp" "$WORK/ftpwho.out"
}

GOOD_REPORT='standalone FTP daemon [6731], up for 41 days, 16 hrs 00 min
 7823 labuser  [1000h0m] 1000h0m idle
 7840 lab.longusername [1000h0m] 1000h0m idle
 7858 (none)   [1000h0m] (authenticating)
 7875 labuser  [1000h0m] (  5%) RETR download-4.bin
 7907 labuser  [1000h0m] (n/a) STOR upload-5.bin
 7938 labuser  [1000h0m] (n/a) APPE append-6.bin
Service class                      -   6 users
'
# Two daemon lines: two uptime samples with one name, which fails the whole gather.
BAD_REPORT='standalone FTP daemon [6731], up for 0 min
standalone FTP daemon [6732], up for 5 min
no users connected
'

mkdir -p "$WORK/bin" "$WORK/log"
printf '#!/bin/sh\n/bin/cat %q\n' "$WORK/ftpwho.out" >"$WORK/bin/ftpwho"
chmod 755 "$WORK/bin/ftpwho"
set_report "$GOOD_REPORT"

EXPORTER_PORT=$(free_port)
cat >"$WORK/config.yaml" <<YAML
address: 127.0.0.1
port: $EXPORTER_PORT
log:
  level: debug
  log_path: $WORK/log/quay-meter.log
YAML
METRICS_URL=http://127.0.0.1:$EXPORTER_PORT/metrics

# The transfer log and the system log that the panels of the dashboard read: a few lines once
# they are open.
start_exporter "$METRICS_URL" --transfer_log "$WORK/xferlog" --system_log "$WORK/proftpd.log"
METRICS_URL=http://127.0.0.1:$EXPORTER_PORT/metrics  # moved if the first port was taken
for completion in c c i; do
  printf 'Wed Dec 16 14:34:42 2026 2 127.0.0.1 1048576 /srv/ftp/report_1.csv b _ o r lab ftp 0 * %s\n' \
    "$completion" >>"$WORK/xferlog"
done
for text in 'USER lab (Login failed): Incorrect password' 'Connection refused (MaxClients 1)'; do
  printf '2026-12-18 03:39:27,494 lab proftpd[12527] 127.0.0.1 (127.0.0.1[127.0.0.1]): %s\n' \
    "$text" >>"$WORK/proftpd.log"
done
echo "exporter (pid $EXPORTER_PID) serves $METRICS_URL"

# --- promtool accepts the text exposition
curl -sS --max-time 5 -H 'Accept: text/plain;version=0.0.4' -D "$WORK/text.head" \
  -o "$WORK/text.body" "$METRICS_URL"
grep -qi '^content-type: text/plain; version=0.0.4; charset=utf-8; escaping=underscores' \
  "$WORK/text.head" || fail "unexpected text Content-Type: $(grep -i content-type "$WORK/text.head")"
"$PROMTOOL" check metrics <"$WORK/text.body" || fail "promtool check metrics refused the exposition"
echo "promtool check metrics: clean"

# --- a real Prometheus, scraping the exporter directly (job "direct") and through the recorder
PROM_PORT=
PROM_PID=
RECORDER_PID=

# target_field JOB FIELD: health or lastError of the job's active target.
target_field() {
  api /api/v1/targets -G --data-urlencode state=active | python3 -c '
import json, sys
job, field = sys.argv[1], sys.argv[2]
for t in json.load(sys.stdin)["data"]["activeTargets"]:
    if t["labels"].get("job") == job:
        print(t.get(field, ""))' "$1" "$2"
}

expect() {  # expect EXPR VALUE
  local got
  got=$(query "$1")
  [[ $got == "$2" ]] || fail "$1 = $got, expected $2"
}


start_prometheus() {  # start_prometheus MODE [prometheus flags]
  local mode=$1; shift
  local recorder_port
  PROM_PORT=$(free_port)
  recorder_port=$(free_port)
  : >"$WORK/recorded-$mode"
  python3 "$RECORDER" "$recorder_port" "$EXPORTER_PORT" "$WORK/recorded-$mode" &
  RECORDER_PID=$!
  PIDS+=("$RECORDER_PID")
  mkdir -p "$WORK/prom-$mode"
  cat >"$WORK/prom-$mode/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $OPS/quay-meter.rules.yml
scrape_configs:
  - job_name: direct
    static_configs:
      - targets: ['127.0.0.1:$EXPORTER_PORT']
  - job_name: recorded
    static_configs:
      - targets: ['127.0.0.1:$recorder_port']
YAML
  "$PROMETHEUS" --config.file="$WORK/prom-$mode/prometheus.yml" \
    --storage.tsdb.path="$WORK/prom-$mode/data" --web.listen-address="127.0.0.1:$PROM_PORT" \
    "$@" </dev/null >"$WORK/prometheus-$mode.log" 2>&1 &
  PROM_PID=$!
  PIDS+=("$PROM_PID")
  prom_ready() {
    kill -0 "$PROM_PID" 2>/dev/null || fail "prometheus exited during start-up"
    curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$PROM_PORT/-/ready"
  }
  wait_for 30 prom_ready || fail "prometheus not ready after 30 s"
  echo "prometheus (pid $PROM_PID, $mode mode) on 127.0.0.1:$PROM_PORT"
}

stop_prometheus() {
  stop_pid "$PROM_PID"
  stop_pid "$RECORDER_PID"
}

check_series() {  # the stored series of the direct job hold the report's values
  expect 'up{job="direct"}' 1
  expect 'proftpd_up{job="direct"}' 1
  expect 'proftpd_users{job="direct"}' 6
  expect 'proftpd_uptime_seconds_total{job="direct"}' 3600000
  expect 'proftpd_connections{job="direct",state="idle"}' 2
  expect 'proftpd_connections{job="direct",state="(authenticating)"}' 1
  expect 'proftpd_connections{job="direct",state="RETR"}' 1
  expect 'proftpd_connections{job="direct",state="scp upload"}' 0
  expect 'count(proftpd_connections{job="direct"})' 10
  expect 'proftpd_transfers_total{job="direct",direction="download",completion="complete"}' 2
  expect 'proftpd_transfer_bytes_total{job="direct",direction="download"}' 3145728
  # Prometheus silently keeps only the first of two equal series: every scraped sample must have
  # become a series of its own (the recording rules' series, named with colons, aside).
  local scraped stored
  scraped=$(query 'scrape_samples_scraped{job="direct"}')
  stored=$(query 'count({job="direct",__name__!~"up|scrape_.+|.+:.+"})')
  [[ $scraped == "$stored" ]] || fail "$scraped samples scraped, $stored series stored"
  [[ $(target_field direct health) == up ]] || fail "target health $(target_field direct health)"
  [[ -z $(target_field direct lastError) ]] || fail "lastError $(target_field direct lastError)"
}

check_negotiated() {  # check_negotiated MODE CONTENT_TYPE_PREFIX
  wait_for 10 grep -q . "$WORK/recorded-$1" || fail "the recorder saw no scrape"
  local line
  line=$(tail -n 1 "$WORK/recorded-$1")
  IFS=$'\t' read -r accept accept_encoding content_type content_encoding <<<"$line"
  [[ $content_type == "$2"* ]] || fail "$1 mode answered $content_type to Accept: $accept"
  [[ $accept_encoding != *gzip* || $content_encoding == gzip ]] ||
    fail "$1 mode answered Content-Encoding $content_encoding to Accept-Encoding: $accept_encoding"
  echo "$1 mode negotiated: $content_type, Content-Encoding $content_encoding"
}

check_rules() {  # every rule of ops/ evaluates without error; the recording rules sum the report
  wait_for 15 is_value 'instance:proftpd_connections:sum{job="direct"}' 6 ||
    fail "instance:proftpd_connections:sum = $(query 'instance:proftpd_connections:sum{job="direct"}'), expected 6"
  expect 'instance:proftpd_downloads:sum{job="direct"}' 1
  expect 'instance:proftpd_uploads:sum{job="direct"}' 2
  expect 'job_state:proftpd_connections:sum{job="direct",state="idle"}' 2
  api /api/v1/rules | python3 -c '
import json, sys
groups = json.load(sys.stdin)["data"]["groups"]
rules = [r for g in groups for r in g["rules"]]
bad = ["%s: %s %s" % (r["name"], r["health"], r.get("lastError", "")) for r in rules if r["health"] != "ok"]
if bad or not rules:
    sys.exit("rules not evaluated cleanly: %s" % (bad or "none loaded"))
print("%d rules evaluated without error" % len(rules))' || fail "the ops rules do not evaluate cleanly"
}

# Every query of every dashboard panel, with the dashboard variables set to the direct job:
# each evaluates without error, and each panel has at least one query with data.
check_dashboard() {
  python3 - "$OPS/quay-meter.dashboard.json" "http://127.0.0.1:$PROM_PORT" <<'PY' ||
import json, sys, urllib.parse, urllib.request

dashboard, base = json.load(open(sys.argv[1])), sys.argv[2]
values = {"$__rate_interval": "15s", "$instance": ".+", "$job": "direct"}
failed = False
for panel in dashboard["panels"]:
    with_data = 0
    for target in panel["targets"]:
        expr = target["expr"]
        for name, value in values.items():
            expr = expr.replace(name, value)
        url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                doc = json.load(answer)
        except urllib.error.HTTPError as e:
            doc = json.load(e)
        if doc.get("status") != "success":
            print("FAIL: panel %r: %s: %s" % (panel["title"], expr, doc.get("error")), file=sys.stderr)
            failed = True
        elif doc["data"]["result"]:
            with_data += 1
    if with_data == 0:
        print("FAIL: panel %r shows no data" % panel["title"], file=sys.stderr)
        failed = True
    else:
        print("dashboard panel %r: %d of %d queries with data" % (panel["title"], with_data, len(panel["targets"])))
sys.exit(1 if failed else 0)
PY
    fail "the dashboard's queries do not all evaluate"
}

for mode in text protobuf; do
  if [[ $mode == text ]]; then
    start_prometheus text
  else
    start_prometheus protobuf --enable-feature=native-histograms
  fi
  # The first scrape comes about 5 s after start.
  wait_for 40 is_value 'proftpd_users{job="direct"}' 6 || fail "no proftpd_users sample after 40 s"
  wait_for 10 is_value 'count(up{job="recorded"} == 1)' 1 || fail "recorded job not up"
  check_series
  if [[ $mode == text ]]; then
    check_rules
    # A rate over the panels' window needs two scrapes in it, not only the first one.
    wait_for 20 is_value 'count_over_time(up{job="direct"}[15s]) >= bool 2' 1 ||
      fail "fewer than two scrapes of the direct job in 15 s"
    check_dashboard
    check_negotiated text 'text/plain; version=0.0.4; charset=utf-8; escaping=underscores'
    # A gather error: status 500, the target goes down; a good report brings it back.
    set_report "$BAD_REPORT"
    wait_for 15 is_value 'up{job="direct"}' 0 || fail "the target stayed up with a failing gather"
    [[ $(target_field direct lastError) == *500* ]] ||
      fail "lastError does not name status 500: $(target_field direct lastError)"
    set_report "$GOOD_REPORT"
    wait_for 15 is_value 'up{job="direct"}' 1 || fail "the target did not come back up"
    echo "gather error: target down with status 500, up again after a good report"
  else
    check_negotiated protobuf \
      'application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; escaping=underscores'
  fi
  stop_prometheus
  echo "$mode mode: series checked"
done
echo "PASS"
