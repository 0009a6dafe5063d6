#!/usr/bin/env bash
# End to end over HTTPS: the exporter (argument 1) reads a real ProFTPD through the real ftpwho
# and serves TLS with basic auth from a web configuration file; a real Prometheus scrapes it with
# tls_config.ca_file and basic_auth and must record proftpd_up 1, while a second job with a wrong
# password must see the target down with 401. Certificates and the bcrypt hash are made here.
set -Eeuo pipefail
here=$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")
binary=$(readlink -f -- "${1:?usage: tls_prometheus_test.sh QUAY_METER_BINARY}")
# shellcheck source=proftpd_harness.sh
source "$here/proftpd_harness.sh"

PROMETHEUS=${PROMETHEUS:-prometheus}
e2e_require
for tool in "$PROMETHEUS" openssl python3; do
  command -v "$tool" >/dev/null || e2e_fail "$tool is not installed (scripts/install-deps)"
done

PROM_PID=""
cleanup() {
  [[ -n $PROM_PID ]] && e2e_stop_pid "$PROM_PID"
  e2e_cleanup
}
trap cleanup EXIT

e2e_start_proftpd
e2e_session idle

# --- certificates: a CA and a server certificate for 127.0.0.1, and a bcrypt hash
pki=$E2E_DIR/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=e2e-ca \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$pki/server.ext"
openssl x509 -req -days 2 -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
  -CAcreateserial -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
hash=$(python3 -W ignore -c 'import crypt; print(crypt.crypt("scrape-secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))')
[[ $hash == '$2b$10$'* ]] || e2e_fail "no bcrypt hash from python3's crypt: $hash"
cat >"$E2E_DIR/web.yml" <<YAML
tls_server_config:
  cert_file: $pki/server.pem
  key_file: $pki/server.key
http_server_config:
  headers:
    X-Frame-Options: deny
basic_auth_users:
  prometheus: '$hash'
YAML

e2e_start_exporter "$binary" --web.config.file "$E2E_DIR/web.yml"
url=https://$E2E_HOST:$E2E_EXPORTER_PORT/metrics
[[ $(curl -s -o /dev/null -w '%{http_code}' --cacert "$pki/ca.pem" "$url") == 401 ]] ||
  e2e_fail "a scrape without credentials was not refused with 401"
scrape=$(curl -sS --max-time 10 --cacert "$pki/ca.pem" -u prometheus:scrape-secret "$url") ||
  e2e_fail "curl over HTTPS with the right password failed"
[[ $(e2e_value "$scrape" proftpd_up) == 1 ]] || e2e_fail "proftpd_up is not 1 over HTTPS: $scrape"
e2e_log "curl: 401 without credentials, proftpd_up 1 with them"

# --- a real Prometheus: one job with the right password, one with a wrong one
prom_port=$(e2e_free_port 1)
mkdir -p "$E2E_DIR/prom"
cat >"$E2E_DIR/prom/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: tls
    scheme: https
    tls_config:
      ca_file: $pki/ca.pem
    basic_auth:
      username: prometheus
      password: scrape-secret
    static_configs:
      - targets: ['$E2E_HOST:$E2E_EXPORTER_PORT']
  - job_name: wrong
    scheme: https
    tls_config:
      ca_file: $pki/ca.pem
    basic_auth:
      username: prometheus
      password: not-the-secret
    static_configs:
      - targets: ['$E2E_HOST:$E2E_EXPORTER_PORT']
YAML
"$PROMETHEUS" --config.file="$E2E_DIR/prom/prometheus.yml" --storage.tsdb.path="$E2E_DIR/prom/data" \
  --web.listen-address="$E2E_HOST:$prom_port" </dev/null >"$E2E_DIR/prometheus.log" 2>&1 &
PROM_PID=$!

api() { curl -sS --max-time 5 "http://$E2E_HOST:$prom_port$1" "${@:2}"; }
prom_ready() {
  e2e_alive "$PROM_PID" || e2e_fail "prometheus exited: $(tail -n 20 "$E2E_DIR/prometheus.log")"
  api /-/ready -f -o /dev/null 2>/dev/null
}
e2e_wait 30 prom_ready || e2e_fail "prometheus not ready after 30 s"

query() {  # query EXPR: the value of its single sample, "none" without one
  api /api/v1/query -G --data-urlencode "query=$1" | python3 -c '
import json, sys
result = json.load(sys.stdin)["data"]["result"]
print(result[0]["value"][1] if len(result) == 1 else "none")'
}
is_value() { [[ $(query "$1") == "$2" ]]; }
last_error() {
  api /api/v1/targets | python3 -c '
import json, sys
for t in json.load(sys.stdin)["data"]["activeTargets"]:
    if t["labels"]["job"] == sys.argv[1]:
        print(t.get("lastError", ""))' "$1"
}

e2e_wait 40 is_value 'proftpd_up{job="tls"}' 1 ||
  e2e_fail "Prometheus recorded no proftpd_up 1 over HTTPS (last error: $(last_error tls))"
is_value 'up{job="tls"}' 1 || e2e_fail "the tls job is not up"
is_value 'proftpd_users{job="tls"}' 1 || e2e_fail "proftpd_users is not 1: $(query 'proftpd_users{job="tls"}')"
e2e_wait 10 is_value 'up{job="wrong"}' 0 || e2e_fail "the job with a wrong password is up"
[[ $(last_error wrong) == *401* ]] || e2e_fail "the wrong job's error does not name 401: $(last_error wrong)"
is_value 'count(proftpd_up{job="wrong"})' none || e2e_fail "a refused scrape stored samples"
e2e_log "prometheus: proftpd_up 1 over HTTPS with basic auth; a wrong password gets 401"
e2e_log "PASS"
