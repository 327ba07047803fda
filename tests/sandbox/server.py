#!/usr/bin/env python3
"""Local stand-in for the WhatsApp web client, served over HTTPS.

Chrome reaches it as https://web.whatsapp.com through a host-resolver rule
(see chrome-wrapper.sh). Every path outside /__sandbox/ and the two asset
files gets the app page, so /send?phone=N works like the real address.

Control API (JSON), used by tests and the demo:
  POST /__sandbox/config    merge settings, returns the full config
  POST /__sandbox/reset     defaults, forget scans, received and log
  POST /__sandbox/scan      {} or {"token": t}: log in pages showing a QR
  POST /__sandbox/link      {} or {"code": c}: log in pages showing a pairing
                            code, as the phone's entry of it does
  GET  /__sandbox/link_codes  pairing codes currently on screen
  GET  /__sandbox/pending   QR tokens currently on screen
  GET  /__sandbox/received  what the page was made to send
  GET  /__sandbox/log       page events, for debugging
  GET  /__sandbox/wait?event=E[&editor=P][&after=SEQ][&timeout=S]
                            the first page event E (of an editor whose class
                            starts with P) logged after SEQ, once it comes;
                            {"entry": null} when S seconds (10) pass first
  GET  /__sandbox/config    current config
  GET  /__sandbox/synced    whether every page that polls has taken the current config
  GET  /__sandbox/language  navigator.language of the page that booted last
Used by the page itself:
  GET  /__sandbox/state?page=P&token=T
  POST /__sandbox/event     {"kind": "text"|"log", ...}
  POST /__sandbox/upload?chat=&name=&type=&caption=   raw file bytes
"""

import argparse
import copy
import hashlib
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = {
    "/app.js": ("app.js", "text/javascript; charset=utf-8"),
    "/app.css": ("app.css", "text/css; charset=utf-8"),
}
# A page that has not polled for this long no longer shows its QR.
PENDING_TTL_S = 1.5

DEFAULTS = {
    "contacts": [],
    "invalid_numbers": [],
    "status_delay_ms": 300,
    "shapes": "primary",
    "send_button": "normal",
    "qr_refresh_s": 20,
    "login_state": "normal",
    "history": [],
    "emoji_images": False,
    "status_progress": None,
    "stall_on": "",
    "stall_ms": 0,
    "history_delay_ms": 0,
    "misroute": {},
    "jitter_ms": 0,
    "jitter_seed": 0,
    "open_elsewhere": False,
    "logout": 0,
    # Linking by phone number: numbers the page refuses (and the words it
    # refuses them with), "never" shows no code, "boxes" draws it one
    # character a box, how often a code is renewed, and the page's direction.
    "refused_link_numbers": [],
    "link_refusal": "invalid",
    "link_code": "normal",
    "link_code_refresh_s": 60,
    "page_dir": "ltr",
    # The service's restrictions: "restricted" (a banner over the client),
    # "banned" (only the notice); blocked_numbers: chats that show "can't
    # message" in place of the composer.
    "restriction": "",
    "blocked_numbers": [],
    # What became of sent messages: kept across reloads, levels per chat,
    # chats cleared of their messages.
    "keep_sent": False,
    "levels": {},
    "cleared_chats": [],
    # Groups: {id, name, participants, admins_only, left}; a group's chat is
    # "g:" + id wherever a chat is named (history, levels, received).
    "groups": [],
    # What the chats received: [{chat, text, time, id, quote, media,
    # arrive_ms, arrive_on}] (see app.js).
    "incoming": [],
}
CHOICES = {
    "shapes": ("primary", "alt", "changed"),
    "send_button": ("normal", "sticky", "rerender"),
    "login_state": ("normal", "never"),
    "stall_on": ("", "composer-click", "after-send"),
    "link_code": ("normal", "never", "boxes"),
    "link_refusal": ("invalid", "couldnt"),
    "page_dir": ("ltr", "rtl"),
    "restriction": ("", "restricted", "banned"),
}


def make_certificate(state_dir):
    key = os.path.join(state_dir, "sandbox-key.pem")
    cert = os.path.join(state_dir, "sandbox-cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec",
         "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", cert, "-days", "30",
         "-subj", "/CN=web.whatsapp.com",
         "-addext", "subjectAltName=DNS:web.whatsapp.com,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


def check_groups(value):
    fields = {"id", "name", "participants", "admins_only", "left"}
    if not (isinstance(value, list) and all(
            isinstance(g, dict) and set(g) <= fields and isinstance(g.get("id"), str) and g["id"]
            and isinstance(g.get("name"), str)
            and all(isinstance(p, str) for p in g.get("participants", []))
            and all(isinstance(g.get(k, False), bool) for k in ("admins_only", "left")) for g in value)):
        raise ValueError("groups must be a list of {id, name, participants, admins_only, left}")
    if len({g["id"] for g in value}) != len(value):
        raise ValueError("groups must have ids of their own")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.logged = threading.Condition(self.lock)
        self.seq = 0
        self.reset()

    def reset(self):
        self.config = copy.deepcopy(DEFAULTS)
        self.version = getattr(self, "version", 0) + 1
        self.pages = {}          # page id -> {"token", "link", "seen"}
        self.scanned = set()     # page ids logged in by a scan
        self.received = []
        self.log = []
        self.language = None     # navigator.language of the last page that booted

    def merge_config(self, update):
        for key, value in update.items():
            if key not in DEFAULTS:
                raise ValueError("unknown config key: %s" % key)
            if key in CHOICES and value not in CHOICES[key]:
                raise ValueError("%s must be one of %s" % (key, CHOICES[key]))
            if key in ("contacts", "invalid_numbers", "history", "refused_link_numbers", "blocked_numbers") and not isinstance(
                    value, list):
                raise ValueError("%s must be a list" % key)
            if key in ("status_delay_ms", "qr_refresh_s", "stall_ms", "history_delay_ms", "jitter_ms",
                       "jitter_seed", "logout", "link_code_refresh_s") and not isinstance(
                    value, (int, float)):
                raise ValueError("%s must be a number" % key)
            if key == "misroute" and not (isinstance(value, dict) and all(
                    isinstance(k, str) and isinstance(v, str) for k, v in value.items())):
                raise ValueError("misroute must map phone numbers to phone numbers")
            if key in ("emoji_images", "open_elsewhere") and not isinstance(value, bool):
                raise ValueError("%s must be true or false" % key)
            if key == "status_progress" and value is not None and not (
                    isinstance(value, list) and all(
                        isinstance(s, list) and len(s) == 2 and s[0] in ("pending", "sent", "delivered", "read")
                        and isinstance(s[1], (int, float)) for s in value)):
                raise ValueError("status_progress must be a list of [status, ms] or null")
            if key == "keep_sent" and not isinstance(value, bool):
                raise ValueError("keep_sent must be true or false")
            if key == "cleared_chats" and not (isinstance(value, list) and all(isinstance(v, str) for v in value)):
                raise ValueError("cleared_chats must be a list of phone numbers")
            if key == "levels" and not (isinstance(value, dict) and all(
                    isinstance(r, dict) and set(r) <= {"delivered_ms", "read_ms", "fail"}
                    and all(r.get(k) is None or isinstance(r.get(k), (int, float)) for k in ("delivered_ms", "read_ms"))
                    and all(isinstance(n, int) for n in r.get("fail", [])) for r in value.values())):
                raise ValueError("levels must map phone numbers to {delivered_ms, read_ms, fail}")
            if key == "groups":
                check_groups(value)
            if key == "incoming" and not (isinstance(value, list) and all(
                    isinstance(m, dict) and isinstance(m.get("chat"), str)
                    and set(m) <= {"chat", "text", "time", "id", "quote", "media", "arrive_ms", "arrive_on"}
                    for m in value)):
                raise ValueError("incoming must be a list of {chat, text, time, id, quote, media, arrive_ms, arrive_on}")
            if key == "logout" and value > self.config["logout"]:
                # The account's phone ended the linked session (each rise of
                # the count once): every page must be scanned again.
                self.scanned.clear()
            self.config[key] = value
        self.version += 1

    def showing_qr(self):
        """page id -> token, for the pages that show a QR right now."""
        now = time.monotonic()
        return {pid: p["token"] for pid, p in self.pages.items()
                if p["token"] and pid not in self.scanned
                and now - p["seen"] < PENDING_TTL_S}

    def showing_link_code(self):
        """page id -> pairing code, for the pages that show one right now."""
        now = time.monotonic()
        return {pid: p["link"] for pid, p in self.pages.items()
                if p.get("link") and pid not in self.scanned
                and now - p["seen"] < PENDING_TTL_S}

    def pending(self):
        return list(self.showing_qr().values())

    def add_log(self, entry):
        entry = dict(entry)
        entry["t"] = round(time.time(), 3)
        # Numbered across resets, so a wait never matches an older entry.
        self.seq += 1
        entry["seq"] = self.seq
        self.log.append(entry)
        del self.log[:-2000]
        self.logged.notify_all()

    def find_logged(self, event, editor, after):
        for e in self.log:
            if (e["seq"] > after and e.get("event") == event
                    and str(e.get("editor", "")).startswith(editor)):
                return e
        return None


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuillomatSandbox/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("sandbox: " + (fmt % args) + "\n")

    def _send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, obj, status=200):
        self._send(status, json.dumps(obj).encode(), "application/json")

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _json_body(self):
        raw = self._body()
        if not raw.strip():
            return {}
        data = json.loads(raw)
        if not isinstance(data, dict):
            raise ValueError("expected a JSON object")
        return data

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path.startswith("/__sandbox/"):
            return self._control_get(url.path[len("/__sandbox/"):], parse_qs(url.query))
        if url.path in ASSETS:
            name, ctype = ASSETS[url.path]
            return self._file(name, ctype)
        if url.path == "/favicon.ico":
            return self._send(204, b"", "image/x-icon")
        return self._file("index.html", "text/html; charset=utf-8")

    def _file(self, name, ctype):
        with open(os.path.join(HERE, name), "rb") as f:
            self._send(200, f.read(), ctype)

    def _control_get(self, op, query):
        with STATE.lock:
            if op == "state":
                page = (query.get("page") or [""])[0]
                token = (query.get("token") or [""])[0]
                link = (query.get("link") or [""])[0]
                if page:
                    was = STATE.pages.get(page, {})
                    polls = was.get("polls", 0) + 1 if was.get("version") == STATE.version else 1
                    STATE.pages[page] = {"token": token, "link": link, "seen": time.monotonic(),
                                         "version": STATE.version, "polls": polls}
                return self._json({
                    "scanned": page in STATE.scanned,
                    "config_version": STATE.version,
                    "config": STATE.config,
                })
            if op == "synced":
                # Every page that polls has taken the current config: its
                # second poll since began after the first had been applied.
                now = time.monotonic()
                live = [p for p in STATE.pages.values() if now - p["seen"] < 2]
                return self._json({"synced": all(p.get("version") == STATE.version and p.get("polls", 0) >= 2
                                                  for p in live)})
            if op == "pending":
                return self._json(STATE.pending())
            if op == "link_codes":
                return self._json(list(STATE.showing_link_code().values()))
            if op == "received":
                return self._json(STATE.received)
            if op == "log":
                return self._json(STATE.log)
            if op == "config":
                return self._json(STATE.config)
            if op == "language":
                return self._json({"language": STATE.language})
            if op == "wait":
                arg = lambda k, d: (query.get(k) or [d])[0]
                event, editor = arg("event", ""), arg("editor", "")
                after, deadline = int(arg("after", "-1")), time.monotonic() + float(arg("timeout", "10"))
                while True:
                    found = STATE.find_logged(event, editor, after)
                    left = deadline - time.monotonic()
                    if found or left <= 0:
                        return self._json({"entry": found})
                    STATE.logged.wait(left)
        self._json({"error": "unknown endpoint"}, 404)

    def do_POST(self):
        url = urlsplit(self.path)
        if not url.path.startswith("/__sandbox/"):
            return self._json({"error": "unknown endpoint"}, 404)
        op = url.path[len("/__sandbox/"):]
        try:
            if op == "upload":
                return self._upload(parse_qs(url.query, keep_blank_values=True))
            data = self._json_body()
        except (ValueError, json.JSONDecodeError) as e:
            return self._json({"error": str(e)}, 400)
        with STATE.lock:
            if op == "config":
                try:
                    STATE.merge_config(data)
                except ValueError as e:
                    return self._json({"error": str(e)}, 400)
                return self._json(STATE.config)
            if op == "reset":
                STATE.reset()
                return self._json(STATE.config)
            if op == "scan":
                # A scan logs in the page, not just the token: the page may
                # renew its code between its last poll and this request.
                wanted = data.get("token")
                hit = [(pid, t) for pid, t in STATE.showing_qr().items()
                       if wanted is None or t == wanted]
                STATE.scanned.update(pid for pid, _ in hit)
                hit = [t for _, t in hit]
                STATE.add_log({"event": "scan", "tokens": hit})
                return self._json({"scanned": hit})
            if op == "link":
                norm = lambda c: "".join(ch for ch in str(c) if ch.isalnum()).upper()
                wanted = data.get("code")
                hit = [(pid, c) for pid, c in STATE.showing_link_code().items()
                       if wanted is None or norm(c) == norm(wanted)]
                STATE.scanned.update(pid for pid, _ in hit)
                hit = [c for _, c in hit]
                STATE.add_log({"event": "link", "codes": hit})
                return self._json({"linked": hit})
            if op == "event":
                kind = data.get("kind")
                if kind == "text":
                    STATE.received.append({"kind": "text", "chat": data.get("chat"),
                                           "text": data.get("text")})
                if kind == "use-here":
                    # This window has the account now, not the other one.
                    STATE.config["open_elsewhere"] = False
                    STATE.version += 1
                if data.get("event") == "boot" and "language" in data:
                    STATE.language = data["language"]
                STATE.add_log(data)
                return self._json({"ok": True})
        self._json({"error": "unknown endpoint"}, 404)

    def _upload(self, query):
        # Hashed as it comes: files of hundreds of MiB pass through here.
        left = int(self.headers.get("Content-Length") or 0)
        digest, size = hashlib.sha256(), 0
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            size += len(chunk)
            left -= len(chunk)
        arg = lambda k: (query.get(k) or [""])[0]
        entry = {"kind": "file", "chat": arg("chat"), "name": arg("name"),
                 "type": arg("type"), "size": size,
                 "sha256": digest.hexdigest(), "caption": arg("caption")}
        with STATE.lock:
            STATE.received.append(entry)
            STATE.add_log(dict(entry, event="upload"))
        self._json({"ok": True})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    verbose = False

    def __init__(self, addr, ctx):
        self.ctx = ctx
        super().__init__(addr, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a
        # client that connects and stalls cannot block the accept loop.
        request.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (ConnectionError, ssl.SSLError, socket.timeout, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    ap = argparse.ArgumentParser(description="WhatsApp web client sandbox")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    cert, key = make_certificate(args.state_dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])

    server = Server(("127.0.0.1", args.port), ctx)
    server.verbose = args.verbose
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("SANDBOX_PORT=%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
