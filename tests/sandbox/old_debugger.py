#!/usr/bin/env python3
"""A stand-in for a browser left running from before a Chrome upgrade: the
DevTools HTTP endpoints of an old Chrome on a debugging port, and nothing
else. ChromeDriver reads /json/version and refuses it with "This version of
ChromeDriver only supports Chrome version N".

  old_debugger.py --port P [--browser-id ID] [--ignore-term]

Prints "READY" once it listens. --ignore-term keeps it running after SIGTERM,
as a browser that hangs while it shuts down.
"""

import argparse
import json
import signal
import sys
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSION = "100.0.4896.60"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--browser-id", default=str(uuid.uuid4()))
    ap.add_argument("--ignore-term", action="store_true")
    opts = ap.parse_args()
    if opts.ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    ws = "ws://127.0.0.1:%d/devtools" % opts.port

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, body):
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json; charset=UTF-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            path = self.path.split("?", 1)[0].rstrip("/")
            if path == "/json/version":
                self.answer({
                    "Browser": "Chrome/" + VERSION,
                    "Protocol-Version": "1.3",
                    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                  "Chrome/%s Safari/537.36" % VERSION,
                    "V8-Version": "10.0.139.17",
                    # ChromeDriver parses the Blink revision; a commit hash will do.
                    "WebKit-Version": "537.36 (@3b4a8e1f8a3b3c8f0e2c1d3e5f7a9b0c1d2e3f4a)",
                    "webSocketDebuggerUrl": "%s/browser/%s" % (ws, opts.browser_id),
                })
            elif path in ("/json", "/json/list"):
                self.answer([{"id": "PAGE1", "type": "page", "title": "", "url": "about:blank",
                              "webSocketDebuggerUrl": ws + "/page/PAGE1"}])
            else:
                self.send_error(404)

        do_PUT = do_GET

    server = ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
