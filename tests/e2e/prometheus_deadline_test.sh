#!/usr/bin/env bash
# End to end against a real Prometheus with a short scrape timeout: the exporter (argument 1)
# runs with a fake ftpwho that hangs, and Prometheus scrapes it every 3 s with a 2 s timeout. The
# exporter must answer inside that timeout, so Prometheus records the target up with proftpd_up 0,
# and sees the failure counter grow; once the fake answers again, proftpd_up returns to 1.
set -euo pipefail
# shellcheck source=prometheus_support.sh
source "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")/prometheus_support.sh"

BIN=${1:?usage: prometheus_deadline_test.sh QUAY_METER_BINARY}
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
PROMETHEUS=${PROMETHEUS:-prometheus}

for tool in "$PROMETHEUS" curl python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
[[ -x $BIN ]] || { echo "FAIL: $BIN is not an executable" >&2; exit 1; }

WORK=$(mktemp -d /tmp/qm-e2e-deadline.XXXXXX)
PIDS=()

cleanup() { stop_all_and_clean $? "$WORK"/exporter.err "$WORK"/prometheus.log; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# The fake ftpwho hangs (each run killed by the exporter) until $WORK/answer exists, then prints
# a short report. Either way it ends on its own within 30 s.
mkdir -p "$WORK/bin" "$WORK/log"
cat >"$WORK/bin/ftpwho" <<SH
#!/bin/sh
i=0
while [ ! -e '$WORK/answer' ] && [ \$i -lt 300 ]; do /bin/sleep 0.1; i=\$((i+1)); done
echo 'standalone FTP daemon [6731], up for 2 min'
echo 'no users connected'
SH
chmod 755 "$WORK/bin/ftpwho"

EXPORTER_PORT=$(free_port)
cat >"$WORK/config.yaml" <<YAML
address: 127.0.0.1
port: $EXPORTER_PORT
log:
  log_path: $WORK/log/quay-meter.log
YAML
start_exporter "http://127.0.0.1:$EXPORTER_PORT/healthz"

PROM_PORT=$(free_port)
mkdir -p "$WORK/prom"
cat >"$WORK/prom/prometheus.yml" <<YAML
global:
  scrape_interval: 3s
  scrape_timeout: 2s
scrape_configs:
  - job_name: ftp
    static_configs:
      - targets: ['127.0.0.1:$EXPORTER_PORT']
YAML
"$PROMETHEUS" --config.file="$WORK/prom/prometheus.yml" --storage.tsdb.path="$WORK/prom/data" \
  --web.listen-address="127.0.0.1:$PROM_PORT" </dev/null >"$WORK/prometheus.log" 2>&1 &
PROM_PID=$!
PIDS+=("$PROM_PID")
prom_ready() {
  kill -0 "$PROM_PID" 2>/dev/null || fail "prometheus exited during start-up"
  curl -sf -o /dev/null --max-time 1 "http://127.0.0.1:$PROM_PORT/-/ready"
}
wait_for 30 prom_ready || fail "prometheus not ready after 30 s"
echo "prometheus (pid $PROM_PID) scrapes the exporter (pid $EXPORTER_PID) every 3 s, timeout 2 s"

at_least() { awk -v v="$(query "$1")" -v n="$2" 'BEGIN { exit !(v != "none" && v + 0 >= n) }'; }

# The first scrape comes a few seconds after start; each hangs until the exporter's deadline.
wait_for 40 is_value 'proftpd_up{job="ftp"}' 0 || fail "no proftpd_up 0 sample: $(query 'up{job="ftp"}')"
is_value 'up{job="ftp"}' 1 || fail "the target is not up while ftpwho hangs: $(query 'up{job="ftp"}')"
first=$(query 'proftpd_exporter_scrape_failures_total{job="ftp"}')
[[ $first != none ]] || fail "no failure counter stored"
wait_for 20 at_least 'proftpd_exporter_scrape_failures_total{job="ftp"}' "$((first + 2))" ||
  fail "the failure counter did not grow past $first: $(query 'proftpd_exporter_scrape_failures_total{job="ftp"}')"
longest=$(query 'max_over_time(scrape_duration_seconds{job="ftp"}[1m])')
awk -v d="$longest" 'BEGIN { exit !(d != "none" && d + 0 < 2) }' ||
  fail "the longest scrape took $longest s, not under the 2 s timeout"
echo "hanging ftpwho: target up, proftpd_up 0, failures grew from $first to $(query 'proftpd_exporter_scrape_failures_total{job="ftp"}')"

: >"$WORK/answer"
wait_for 20 is_value 'proftpd_up{job="ftp"}' 1 || fail "proftpd_up did not return to 1"
is_value 'up{job="ftp"}' 1 || fail "the target is not up"
echo "answering ftpwho: proftpd_up 1 again"
echo "PASS"
