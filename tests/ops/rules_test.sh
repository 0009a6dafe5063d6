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
echo PASS
