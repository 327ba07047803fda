"""A Chrome for Testing mirror on loopback for the provisioning tests: HTTPS
with a certificate authority made at test time, routes set per test, and a
log of what was asked.

    ca = CertAuthority(tmpdir, "qm-test-ca")
    with Mirror(ca.server_cert(tmpdir)) as m:
        m.route("/cft/latest-patch-versions-per-build.json", json_body({...}))
        m.url("/cft")  # https://127.0.0.1:PORT/cft
"""

import http.server
import io
import json
import os
import ssl
import subprocess
import threading
import time
import zipfile


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class CertAuthority:
    """A CA key and certificate, and server certificates for 127.0.0.1
    signed by it. P-256 keys: quick to make."""

    def __init__(self, directory, name):
        self.dir = directory
        self.name = name
        self.cert = os.path.join(directory, name + ".pem")
        self.key = os.path.join(directory, name + ".key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=" + name,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)

    def server_cert(self, directory):
        base = os.path.join(directory, self.name + "-server")
        ext = base + ".ext"
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=127.0.0.1", cwd=directory)
        _openssl("x509", "-req", "-in", base + ".csr", "-CA", self.cert, "-CAkey", self.key,
                 "-CAcreateserial", "-out", base + ".pem", "-days", "2", "-extfile", ext, cwd=directory)
        return base + ".pem", base + ".key"


class Response:
    def __init__(self, body, status=200, content_type="application/octet-stream", truncate=False, delay=0.0):
        self.body, self.status, self.content_type = body, status, content_type
        self.truncate, self.delay = truncate, delay


def json_body(doc, **kw):
    return Response(json.dumps(doc).encode(), content_type="application/json", **kw)


def html_body(**kw):
    return Response(b"<!DOCTYPE html><html><head><title>Sign in</title></head><body>Portal</body></html>",
                    content_type="text/html", **kw)


def zip_body(members, **kw):
    """members: (name, bytes, unix_mode) tuples; mode 0o120777 makes a link."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return Response(buf.getvalue(), content_type="application/zip", **kw)


def builds_doc(entries):
    return {"timestamp": "2025-01-01T00:00:00.000Z",
            "builds": {b: {"version": v, "revision": "1"} for b, v in entries.items()}}


def milestones_doc(entries):
    return {"timestamp": "2025-01-01T00:00:00.000Z",
            "milestones": {m: {"milestone": m, "version": v, "revision": "1"} for m, v in entries.items()}}


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        # The handshake happens here, so each failed one is counted.
        sock, addr = self.socket.accept()
        try:
            return self.tls.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            with self.mirror.lock:
                self.mirror.failed_handshakes += 1
            sock.close()
            raise


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mirror = self.server.mirror
        with mirror.lock:
            mirror.log.append(self.path)
            resp = mirror.routes.get(self.path)
        if resp is None:
            resp = Response(b"Not Found", status=404, content_type="text/plain")
        if resp.delay:
            time.sleep(resp.delay)
        self.send_response(resp.status)
        self.send_header("Content-Type", resp.content_type)
        self.send_header("Content-Length", str(len(resp.body)))
        if resp.truncate:
            self.send_header("Connection", "close")
        self.end_headers()
        if resp.truncate:
            # Half the promised body, then the connection drops.
            self.wfile.write(resp.body[:len(resp.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(resp.body)


class Mirror:
    def __init__(self, cert_and_key):
        self.routes = {}
        self.log = []
        self.failed_handshakes = 0
        self.lock = threading.Lock()
        self._cert, self._key = cert_and_key
        self._server = None
        self._thread = None

    def start(self):
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(self._cert, self._key)
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.tls = tls
        self._server.mirror = self
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(5)
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def url(self, path=""):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def route(self, path, response):
        with self.lock:
            self.routes[path] = response

    def asked(self):
        with self.lock:
            return list(self.log)
