#!/usr/bin/env bash
# The operator files in ops/: promtool accepts the rules and the example Prometheus configuration,
# the rules pass their own unit tests, and the Grafana dashboard is a dashboard whose panels each
# query Prometheus through the data-source variable. (Its queries run against a real Prometheus in
# tests/e2e/prometheus_test.sh.)
set -euo pipefail

OPS=${1:?usage: rules_test.sh OPS_DIR}
PROMTOOL=${PROMTOOL:-promtool}
for tool in "$PROMTOOL" python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done

cd "$OPS"
"$PROMTOOL" check rules quay-meter.rules.yml
"$PROMTOOL" test rules quay-meter.rules.test.yml
"$PROMTOOL" check config prometheus.yml

python3 - quay-meter.dashboard.json <<'PY'
import json, sys

errors = []
dashboard = json.load(open(sys.argv[1]))
variables = {v["name"]: v for v in dashboard.get("templating", {}).get("list", [])}
if variables.get("datasource", {}).get("type") != "datasource":
    errors.append("no data-source variable named datasource")
for name in ("job", "instance"):
    if name not in variables:
        errors.append(f"no variable {name}")
panels = dashboard.get("panels", [])
if len(panels) < 4:
    errors.append(f"{len(panels)} panels, fewer than four")
ids = [p.get("id") for p in panels]
if len(set(ids)) != len(ids):
    errors.append(f"panel ids repeat: {ids}")
cells = {}
for p in panels:
    title = p.get("title") or f"panel {p.get('id')}"
    if p.get("datasource") != {"type": "prometheus", "uid": "${datasource}"}:
        errors.append(f"{title}: data source {p.get('datasource')}")
    targets = p.get("targets", [])
    if not targets or not all(t.get("expr") for t in targets):
        errors.append(f"{title}: a target without an expression")
    if len({t.get("refId") for t in targets}) != len(targets):
        errors.append(f"{title}: refIds repeat")
    g = p.get("gridPos", {})
    if g.get("x", 0) + g.get("w", 0) > 24:
        errors.append(f"{title}: wider than the grid")
    for x in range(g.get("x", 0), g.get("x", 0) + g.get("w", 0)):
        for y in range(g.get("y", 0), g.get("y", 0) + g.get("h", 0)):
            if (x, y) in cells:
                errors.append(f"{title} overlaps {cells[(x, y)]}")
                break
            cells[(x, y)] = title
stacked = [p["title"] for p in panels
           if p["fieldConfig"]["defaults"].get("custom", {}).get("stacking", {}).get("mode") == "normal"]
if not any("state" in t["expr"] for p in panels if p["title"] in stacked for t in p["targets"]):
    errors.append("no stacked panel of connections by state")
for e in errors:
    print("FAIL: dashboard:", e, file=sys.stderr)
if errors:
    sys.exit(1)
print(f"dashboard: {len(panels)} panels, " + ", ".join(p["title"] for p in panels))
PY
# The dashboard's connection panels, evaluated by promtool with the variables of one job and every
# instance: 0, not "No data", for a host where nobody is connected, and no stand-in series beside
# real sessions.
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
python3 - quay-meter.dashboard.json "$work/dashboard.test.yml" <<'PY'
import json, re, sys

dashboard = json.load(open(sys.argv[1]))
# The metric proftpd_connections, not the system log's proftpd_connections_refused_total.
exprs = [t["expr"].replace("$job", "proftpd").replace("$instance", ".*")
         for p in dashboard["panels"] for t in p.get("targets", [])
         if re.search(r"\bproftpd_connections\{", t["expr"])]
if len(exprs) < 3:
    sys.exit(f"FAIL: dashboard: {len(exprs)} connection queries, expected the states and transfers")

def samples(expr, idle):
    if "by (state)" in expr:
        return [("{state=\"none\"}", 0)] if idle else [("{state=\"RETR\"}", 2)]
    if "RETR" in expr:
        return [("{instance=\"ftp1:9108\"}", 0 if idle else 2)]
    return [("{instance=\"ftp1:9108\"}", 0)]

out = ["rule_files: []", "evaluation_interval: 1m", "tests:"]
for idle in (True, False):
    out += ["  - interval: 1m", "    input_series:",
            "      - series: 'proftpd_up{job=\"proftpd\", instance=\"ftp1:9108\"}'",
            "        values: '1x10'"]
    if not idle:
        out += ["      - series: 'proftpd_connections{job=\"proftpd\", instance=\"ftp1:9108\", state=\"RETR\"}'",
                "        values: '2x10'"]
    out += ["    promql_expr_test:"]
    for e in exprs:
        out += [f"      - expr: {json.dumps(e)}", "        eval_time: 5m", "        exp_samples:"]
        for labels, value in samples(e, idle):
            out += [f"          - labels: {json.dumps(labels)}", f"            value: {value}"]
open(sys.argv[2], "w").write("\n".join(out) + "\n")
PY
"$PROMTOOL" test rules "$work/dashboard.test.yml"
echo PASS
