#!/usr/bin/env bash
# Opens the landing page of the real binary in headless Chromium: checks the title, both links and
# that their targets answer, and that the browser fetched the icon; leaves screenshots (desktop
# and phone width) as test artefacts.
#
# Usage: browser_test.sh <path of quay_meter>
# Artefacts go to $QM_ARTIFACTS_DIR, by default <binary's directory>/artifacts.
set -euo pipefail

binary=$(realpath "$1")
artifacts=${QM_ARTIFACTS_DIR:-$(dirname "$binary")/artifacts}
chromium=/usr/bin/chromium
work=$(mktemp -d /tmp/qm-browser-XXXXXX)
exporter=""  # PIDs of the processes still running, for the clean-up
browser=""

cleanup() {
  for pid in $browser $exporter; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in stdout stderr log/quay-meter.log chromium.err; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 20 "$work/$f" >&2; }
  done
  exit 1
}

[ -x "$chromium" ] || fail "no $chromium"
mkdir -p "$artifacts" "$work/bin" "$work/log"
# A fake ftpwho first on the PATH, so that following the Metrics link needs no FTP server.
cat > "$work/bin/ftpwho" <<'SH'
#!/bin/sh
printf 'standalone FTP daemon [6731], up for 0 min\nno users connected\n'
SH
chmod 755 "$work/bin/ftpwho"

# A port taken by someone else between the pick and the exporter's bind ends that start with a
# bind error; the next try has a new port.
for _ in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  base="http://127.0.0.1:$port"
  cat > "$work/config.yaml" <<YAML
address: 127.0.0.1
port: $port
log:
  level: debug
  log_path: $work/log/quay-meter.log
YAML
  PATH="$work/bin:/usr/bin:/bin" "$binary" --config "$work/config.yaml" \
    > "$work/stdout" 2> "$work/stderr" &
  exporter=$!
  for _ in $(seq 100); do
    kill -0 "$exporter" 2>/dev/null || break
    curl -s -o /dev/null --max-time 1 "$base/healthz" && break
    sleep 0.1
  done
  kill -0 "$exporter" 2>/dev/null && break
  grep -q 'bind: address already in use' "$work/stderr" || fail "the exporter ended during start-up"
  wait "$exporter" || true
  exporter=""
  rm -f "$work/log/quay-meter.log"
done
curl -s -o /dev/null --max-time 1 "$base/healthz" || fail "the exporter does not answer on $base"

# Chromium with a fresh profile, bounded in time; its PID is kept for the clean-up.
start_chromium() {
  local profile
  profile=$(mktemp -d "$work/profile-XXXXXX")
  timeout -k 5 90 "$chromium" --headless --no-sandbox --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" "$@" 2>> "$work/chromium.err" &
  browser=$!
}

# Waits for the running Chromium to end by itself.
wait_chromium() {
  local status=0
  wait "$browser" || status=$?
  browser=""
  [ "$status" = 0 ] || fail "chromium ended with status $status"
}

# Stops the running Chromium by its PID.
stop_chromium() {
  kill "$browser" 2>/dev/null || true
  wait "$browser" 2>/dev/null || true
  browser=""
}

cat > "$work/check.py" <<'PY'
import html.parser
import json
import sys


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.title, self.links, self.icons, self._in = "", [], [], None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "title":
            self._in = "title"
        elif tag == "a":
            self._in = "a"
            self.links.append([attrs.get("href"), ""])
        elif tag == "link" and attrs.get("rel") == "icon":
            self.icons.append(attrs.get("href"))

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "title":
            self.title += data
        elif self._in == "a":
            self.links[-1][1] += data


def check_page(dom_path):
    page = Page()
    page.feed(open(dom_path, encoding="utf-8").read())
    errors = []
    if page.title.strip() != "quay_meter":
        errors.append(f"title {page.title!r}")
    links = [(href, " ".join(text.split())) for href, text in page.links]
    if links != [("/metrics", "Metrics"), ("/healthz", "Health Check")]:
        errors.append(f"links {links}")
    if page.icons != ["/favicon.ico"]:
        errors.append(f"icon links {page.icons}")
    return errors


def check_icon(netlog_path, base):
    # The NetLog is streamed while Chromium runs: close the event list before reading it.
    try:
        text = open(netlog_path, encoding="utf-8").read()
    except OSError:
        return ["no NetLog yet"]
    try:
        netlog = json.loads(text)
    except json.JSONDecodeError:
        try:
            netlog = json.loads(text.rstrip().rstrip(",") + "]}")
        except json.JSONDecodeError:
            return ["the NetLog is not readable yet"]
    requests = {e["source"]["id"] for e in netlog.get("events", [])
                if e.get("params", {}).get("url") == base + "/favicon.ico"}
    answers = [e["params"]["headers"] for e in netlog.get("events", [])
               if e["source"]["id"] in requests and "headers" in e.get("params", {})
               and str(e["params"]["headers"][0]).startswith("HTTP/")]
    if not requests:
        return ["the browser has not asked for /favicon.ico"]
    if not any(h[0].endswith(" 200 OK") and "content-type: image/x-icon" in map(str.lower, h)
               for h in answers):
        return [f"no 200 image/x-icon answer for the icon: {answers}"]
    return []


errors = check_page(sys.argv[2]) if sys.argv[1] == "page" else check_icon(*sys.argv[2:4])
for e in errors:
    print(f"{sys.argv[1]}: {e}", file=sys.stderr)
sys.exit(1 if errors else 0)
PY

# The page as the browser built it.
start_chromium --virtual-time-budget=5000 --dump-dom "$base/" > "$work/dom.html"
wait_chromium
python3 "$work/check.py" page "$work/dom.html" || fail "the page in the browser"

# The browser asks for the icon on its own once the page has loaded, outside the page's own
# loading: keep the page open and watch the network log (bounded) for the icon's answer.
start_chromium --log-net-log="$work/netlog.json" "$base/"
icon_seen=no
for _ in $(seq 150); do
  if python3 "$work/check.py" icon "$work/netlog.json" "$base" 2> "$work/icon.err"; then
    icon_seen=yes
    break
  fi
  sleep 0.2
done
stop_chromium
[ "$icon_seen" = yes ] || fail "the icon in the browser: $(cat "$work/icon.err")"

start_chromium --hide-scrollbars --window-size=1280,800 --screenshot="$artifacts/landing_page.png" \
  "$base/"
wait_chromium
start_chromium --hide-scrollbars --window-size=390,844 \
  --screenshot="$artifacts/landing_page_phone.png" "$base/"
wait_chromium

# The link targets answer.
[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base/metrics")" = 200 ] || fail "/metrics"
curl -s --max-time 10 "$base/healthz" | grep -q '"status":"ok"' || fail "/healthz"

for shot in landing_page.png landing_page_phone.png; do
  [ -s "$artifacts/$shot" ] || fail "no screenshot $shot"
  [ "$(head -c 8 "$artifacts/$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "$shot is not a PNG"
done
echo "browser test passed; screenshots in $artifacts"
