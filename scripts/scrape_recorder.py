#!/usr/bin/env python3
"""scrape_recorder.py - a loopback HTTP proxy in front of one scrape target that records, per
request, the Accept and Accept-Encoding headers it received and the Content-Type and
Content-Encoding the target answered with. End-to-end tests use it to see which exposition format
and content coding a real Prometheus negotiated.

  scrape_recorder.py LISTEN_PORT TARGET_PORT LOG_FILE

Each proxied request appends one line to LOG_FILE: the four values separated by tabs ("-" when a
header is absent). Runs until it receives SIGTERM. Standard library only.
"""
import http.client
import http.server
import signal
import sys
import threading

LISTEN_PORT, TARGET_PORT, LOG_FILE = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
LOG_LOCK = threading.Lock()
FORWARDED = ("Accept", "Accept-Encoding", "User-Agent")
RETURNED = ("Content-Type", "Content-Encoding")


class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        headers = {h: self.headers[h] for h in FORWARDED if self.headers[h] is not None}
        conn = http.client.HTTPConnection("127.0.0.1", TARGET_PORT, timeout=10)
        try:
            conn.request("GET", self.path, headers=headers)
            reply = conn.getresponse()
            body = reply.read()
            answer = {h: reply.getheader(h) for h in RETURNED}
            status = reply.status
        except OSError as e:
            self.send_error(502, "target unreachable: %s" % e)
            return
        finally:
            conn.close()
        with LOG_LOCK, open(LOG_FILE, "a") as log:
            log.write("\t".join(v or "-" for v in (
                self.headers["Accept"], self.headers["Accept-Encoding"],
                answer["Content-Type"], answer["Content-Encoding"])) + "\n")
        try:
            self.send_response(status)
            for name, value in answer.items():
                if value is not None:
                    self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the scraper gave up on this request (timeout or shutdown)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", LISTEN_PORT), Proxy)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()


if __name__ == "__main__":
    main()
