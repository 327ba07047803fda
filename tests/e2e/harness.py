"""Shared pieces of the end-to-end tests.

- Sandbox: the local fake of the web client (tests/sandbox/server.py).
- run_tool / start_tool: the real binary with the sandbox wired in.
- browsers_for_profile / kill_browsers: find and end Chrome by profile dir;
  children / alive / driver_of: the processes a run leaves behind.
- WebDriver: a small W3C WebDriver client for looking at the page directly.
- E2ETestCase: per-test storage dir and user id, one sandbox per class,
  browser clean-up, and a dump of every run when a test fails.
"""

import collections
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SANDBOX_DIR = REPO / "tests" / "sandbox"
SERVER = SANDBOX_DIR / "server.py"
WRAPPER = SANDBOX_DIR / "chrome-wrapper.sh"
DEFAULT_BIN = REPO / "build" / "dev" / "quillomat"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Settings from the developer's shell must not leak into the tool's runs.
_SCRUBBED_ENV = ("WHATSAPP_STORAGE_DIR", "CHROME_PATH", "CHROME_DRIVER_PATH",
                 "DEBUG_HEADLESS", "QUILLOMAT_SANDBOX_PORT", "QUILLOMAT_WAITS", "QUILLOMAT_CHROME_SANDBOX",
                 "QUILLOMAT_LOCATORS", "QUILLOMAT_TAKE_OVER", "QUILLOMAT_PROFILE_DIR")


# The bounds that wait for something to happen (a run's end, a line, a
# page's state) catch a hang: they stretch this many times, so that a slow
# or busy machine only waits longer. A bound that is itself under test is
# an assertion of its own.
PATIENCE = 4


def tool_binary():
    return os.environ.get("QUILLOMAT_BIN") or str(DEFAULT_BIN)


def port_for_user(uid):
    """The debugging port the tool derives from a user id."""
    if not uid:
        return 9223
    h = 0
    for ch in uid:
        h = (h * 31 + ord(ch)) % 1000003
    return 9200 + h % 790


def devtools(port, path, method="GET"):
    """One call to the browser's DevTools HTTP endpoints: JSON, or the text."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method)
    with urllib.request.urlopen(req, timeout=10) as r:
        body = r.read()
    try:
        return json.loads(body)
    except ValueError:
        return body.decode()


def end_process(proc, grace=5):
    """SIGTERM, then SIGKILL after `grace` seconds; always reaped."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def port_in_use(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def journal_entries(path):
    """A send journal's entries by key: its records, one a line after the
    format line, the last of a key winning; a record cut short at the end
    is left out, as the tool does."""
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")
    if json.loads(lines[0]).get("format") != 2:
        raise ValueError("not a journal of records: %r" % lines[0])
    entries = {}
    for n, line in enumerate(lines[1:], 2):
        try:
            record = json.loads(line)
        except ValueError:
            if n == len(lines):
                break
            raise
        entries[record.pop("key")] = record
    return entries


def fresh_user_id(prefix="e2e"):
    """A unique user id whose debugging port nobody listens on, so a run
    cannot attach to a browser of another session on this machine."""
    for _ in range(200):
        uid = "%s%s" % (prefix, uuid.uuid4().hex[:8])
        if not port_in_use(port_for_user(uid)):
            return uid
    raise RuntimeError("no free debugging port found for a new user id")


# ---------------------------------------------------------------- sandbox

class Sandbox:
    def __init__(self):
        self.proc = None
        self.port = None
        self.state_dir = None
        self._ctx = ssl.create_default_context()
        self._ctx.check_hostname = False
        self._ctx.verify_mode = ssl.CERT_NONE

    def start(self, timeout=60):
        self.state_dir = tempfile.mkdtemp(prefix="qm-sandbox-")
        self._stderr = open(os.path.join(self.state_dir, "server.stderr"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, str(SERVER), "--port", "0", "--state-dir", self.state_dir],
            stdout=subprocess.PIPE, stderr=self._stderr)
        found = []
        reader = threading.Thread(target=lambda: found.append(self.proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(timeout)
        line = found[0].decode().strip() if found else ""
        if not line.startswith("SANDBOX_PORT="):
            self.stop()
            raise RuntimeError("sandbox did not start: %r" % line)
        self.port = int(line.split("=", 1)[1])
        return self

    def __enter__(self):
        return self if self.proc else self.start()

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc:
            end_process(self.proc)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if getattr(self, "_stderr", None):
            self._stderr.close()
        if self.state_dir:
            shutil.rmtree(self.state_dir, ignore_errors=True)
        self.proc = None

    def url(self, path="/"):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def request(self, method, path, body=None, timeout=10):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url("/__sandbox/" + path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, context=self._ctx, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError("sandbox %s %s: %s %s" % (method, path, e.code, e.read().decode()))

    def config(self, **settings):
        """Merges settings: contacts, invalid_numbers, status_delay_ms,
        status_progress, shapes, send_button, qr_refresh_s, login_state,
        history, stall_on, stall_ms."""
        return self.request("POST", "config", settings)

    def reset(self):
        return self.request("POST", "reset", {})

    def pending(self):
        return self.request("GET", "pending")

    def received(self):
        return self.request("GET", "received")

    def wait_synced(self, timeout=10):
        """Until every page that polls has taken the current config, or
        `timeout` passes (a frozen page stops counting once it stops
        polling): a run must not meet a page that has not seen a reset."""
        deadline = time.monotonic() + timeout * PATIENCE
        while not self.request("GET", "synced")["synced"] and time.monotonic() < deadline:
            time.sleep(0.05)

    def log(self):
        return self.request("GET", "log")

    def scan(self, token=None, timeout=10):
        """Logs in the pages showing a QR (or the one showing `token`);
        waits for one to show up. Returns the tokens scanned."""
        deadline = time.monotonic() + timeout * PATIENCE
        while True:
            hit = self.request("POST", "scan", {} if token is None else {"token": token})["scanned"]
            if hit or time.monotonic() > deadline:
                return hit
            time.sleep(0.2)

    def link_codes(self, timeout=10):
        """The codes on screen: the pages' that polled lately, so a loaded
        machine may show none for a moment; [] once `timeout` passes."""
        deadline = time.monotonic() + timeout * PATIENCE
        while True:
            codes = self.request("GET", "link_codes")
            if codes or time.monotonic() > deadline:
                return codes
            time.sleep(0.1)

    def link(self, code=None, timeout=10):
        """The phone's entry of a pairing code shown (any, without `code`);
        the codes it linked, once one is on screen or `timeout` passes."""
        deadline = time.monotonic() + timeout * PATIENCE
        while True:
            linked = self.request("POST", "link", {} if code is None else {"code": code})["linked"]
            if linked or time.monotonic() > deadline:
                return linked
            time.sleep(0.2)

    def last_seq(self):
        """The number of the latest page event (0 when none is logged)."""
        return max((e["seq"] for e in self.log()), default=0)

    def wait_event(self, event, editor="", after=0, timeout=10):
        """The first page event `event` (of an editor whose class starts
        with `editor`) logged after number `after`; None if none comes."""
        q = urllib.parse.urlencode({"event": event, "editor": editor, "after": after, "timeout": timeout})
        # The server holds the request up to `timeout`: the client waits longer.
        return self.request("GET", "wait?" + q, timeout=timeout + 10)["entry"]

    def wait_stall_over(self, timeout=20):
        """Waits until the page's latest stall (config stall_on) is over;
        False if none is logged or it does not end in time."""
        stalls = [e for e in self.log() if e.get("event") == "stall"]
        return bool(stalls) and self.wait_event("stall-end", after=stalls[-1]["seq"],
                                                timeout=timeout * PATIENCE) is not None

    def wait_received(self, count=1, timeout=10):
        """Waits until at least `count` items reached the page; returns all."""
        deadline = time.monotonic() + timeout * PATIENCE
        while True:
            got = self.received()
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.1)


# ---------------------------------------------------------------- tool runs

ToolResult = collections.namedtuple("ToolResult", "status stdout stderr duration")


def tool_env(storage_dir, sandbox_port, extra_env=None):
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
    env.update({
        "WHATSAPP_STORAGE_DIR": str(storage_dir),
        "CHROME_PATH": str(WRAPPER),
        "QUILLOMAT_SANDBOX_PORT": str(sandbox_port),
    })
    env.update(extra_env or {})
    return env


class ToolProcess:
    """A tool run in the background. Output is drained by threads and never
    read to end-of-file: a browser the run leaves behind must not be able
    to hold a test up."""

    def __init__(self, args, storage_dir, sandbox_port, extra_env=None, cwd=None, prefix=(), pass_fds=(),
                 stdin=subprocess.DEVNULL):
        self.args = [str(a) for a in args]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [str(a) for a in prefix] + [tool_binary()] + self.args, stdin=stdin,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=tool_env(storage_dir, sandbox_port, extra_env), cwd=cwd, pass_fds=pass_fds)
        self._out, self._err = bytearray(), bytearray()
        self._lock = threading.Lock()
        self._last_data = time.monotonic()
        self._drains = []
        for stream, buf in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            t = threading.Thread(target=self._drain, args=(stream, buf), daemon=True)
            t.start()
            self._drains.append(t)
        self.result = None
        self.timed_out = False

    def _drain(self, stream, buf):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            with self._lock:
                buf.extend(chunk)
                self._last_data = time.monotonic()

    def stdout(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    def stderr(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def wait_for_output(self, text, timeout=60):
        """Waits until `text` shows up on stdout; False if the run ended or
        time ran out first."""
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline:
            if text in self.stdout():
                return True
            if self.proc.poll() is not None:
                self._settle()
                return text in self.stdout()
            time.sleep(0.05)
        return False

    def _settle(self):
        # Give the drain threads the last bytes written before the exit.
        end = time.monotonic() + 2
        while time.monotonic() < end:
            with self._lock:
                quiet = time.monotonic() - self._last_data
            if quiet > 0.15:
                break
            time.sleep(0.05)

    def wait(self, timeout=240):
        if self.result:
            return self.result
        try:
            status = self.proc.wait(timeout * PATIENCE)
        except subprocess.TimeoutExpired:
            self.timed_out = True
            self.proc.kill()
            status = self.proc.wait()
        self._settle()
        self.result = ToolResult(status, self.stdout(), self.stderr(),
                                 time.monotonic() - self.started)
        if self.timed_out:
            raise AssertionError("tool run %s did not end within %ss" % (self.args, timeout * PATIENCE))
        return self.result

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        """Closes the pipes; call once the run's browser is gone too."""
        self.kill()
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        for t in self._drains:
            t.join(1)
        if not any(t.is_alive() for t in self._drains):
            self.proc.stdout.close()
            self.proc.stderr.close()


def start_tool(args, storage_dir, sandbox_port, extra_env=None, cwd=None, prefix=(), pass_fds=(),
               stdin=subprocess.DEVNULL):
    """`prefix`: a command that runs the tool (its arguments come after);
    `stdin`: subprocess.PIPE to write to it (the run's `proc.stdin`)."""
    return ToolProcess(args, storage_dir, sandbox_port, extra_env, cwd, prefix, pass_fds, stdin)


def run_tool(args, storage_dir, sandbox_port, extra_env=None, timeout=240, cwd=None):
    """Runs the tool to its end; returns (status, stdout, stderr, duration)."""
    return start_tool(args, storage_dir, sandbox_port, extra_env, cwd).wait(timeout)


# ---------------------------------------------------------------- browsers

def _cmdlines():
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                raw = f.read()
        except OSError:
            continue
        if raw:
            yield int(entry), [a.decode("utf-8", "replace") for a in raw.split(b"\0") if a]


def _profile_of(argv):
    for a in argv:
        if a.startswith("--user-data-dir="):
            return a[len("--user-data-dir="):]
    return None


def _same_or_under(path, base, under):
    p, b = os.path.realpath(path), os.path.realpath(base)
    return p == b or (under and p.startswith(b.rstrip("/") + "/"))


def browser_processes(profile_dir, under=False):
    """(pid, is_main) of every Chrome process using the profile (or, with
    `under`, any profile inside that directory)."""
    found = []
    for pid, argv in _cmdlines():
        prof = _profile_of(argv)
        if prof and _same_or_under(prof, profile_dir, under):
            found.append((pid, not any(a.startswith("--type=") for a in argv)))
    return found


def browsers_for_profile(profile_dir, under=False):
    """Pids of the main browser processes (those without --type=)."""
    return [pid for pid, main in browser_processes(profile_dir, under) if main]


def kill_browsers(profile_dir, under=False, grace=3.0):
    """Ends the browsers of a profile: SIGTERM to the main processes, then
    SIGKILL to whatever of theirs is left. Returns the main pids."""
    mains = browsers_for_profile(profile_dir, under)
    for pid in mains:
        _signal(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline and browser_processes(profile_dir, under):
        time.sleep(0.1)
    for pid, _ in browser_processes(profile_dir, under):
        _signal(pid, signal.SIGKILL)
    return mains


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def children(pid):
    """Pids of the live children of a process."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] != "Z":
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def is_chromedriver(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid)).startswith("chromedriver")
    except OSError:
        return False


def driver_of(run, timeout=20):
    """The ChromeDriver a tool run started, or None if none showed up."""
    deadline = time.monotonic() + timeout * PATIENCE
    while time.monotonic() < deadline:
        found = [p for p in children(run.proc.pid) if is_chromedriver(p)]
        if found:
            return found[0]
        if run.proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


# ---------------------------------------------------------------- WebDriver

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__("%s: %s" % (error, message.splitlines()[0] if message else ""))
        self.error = error


class WebDriver:
    """ChromeDriver with a Chrome of its own, launched through the sandbox
    wrapper. ChromeDriver runs under another name: the tool's start-up
    clean-up ends every process called chromedriver."""

    def __init__(self, sandbox_port, profile_dir, headless=True, args=()):
        self._dir = tempfile.mkdtemp(prefix="qm-wd-")
        link = os.path.join(self._dir, "sbx-webdriver")
        os.symlink(CHROMEDRIVER, link)
        env = dict(os.environ, QUILLOMAT_SANDBOX_PORT=str(sandbox_port))
        self.proc = subprocess.Popen([link, "--port=0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.base = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode()
            if "started successfully on port" in line:
                self.base = "http://127.0.0.1:%d" % int(line.rstrip().rstrip(".").split()[-1])
                break
            if not line:
                break
        self._reader = threading.Thread(target=self.proc.stdout.read, daemon=True)
        self._reader.start()
        if not self.base:
            self._stop_driver()
            raise RuntimeError("chromedriver did not start")
        chrome_args = ["--user-data-dir=%s" % profile_dir, "--no-sandbox", "--no-first-run",
                       "--window-size=1920,1080", "--disable-gpu", "--disable-dev-shm-usage"]
        if headless:
            chrome_args.append("--headless=new")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": str(WRAPPER), "args": chrome_args + list(args)},
        }}}
        self.session = None
        try:
            self.session = self._call("POST", "/session", caps)["sessionId"]
        except Exception:
            self._stop_driver()
            raise

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None and method == "GET" else json.dumps(body or {}).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                value = json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise WebDriverError(value.get("error"), value.get("message", ""))
        return value

    def cmd(self, method, path, body=None):
        return self._call(method, "/session/%s%s" % (self.session, path), body)

    # Navigation and scripts
    def get(self, url):
        self.cmd("POST", "/url", {"url": url})

    def url(self):
        return self.cmd("GET", "/url")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    # Elements: plain ids; pass them back to the methods below.
    def finds(self, xpath):
        return [e[ELEMENT] for e in self.cmd("POST", "/elements", {"using": "xpath", "value": xpath})]

    def find(self, xpath):
        return self.cmd("POST", "/element", {"using": "xpath", "value": xpath})[ELEMENT]

    def wait_for(self, xpath, timeout=10, displayed=True):
        deadline = time.monotonic() + timeout * PATIENCE
        while True:
            for e in self.finds(xpath):
                try:
                    if not displayed or self.displayed(e):
                        return e
                except WebDriverError as err:
                    if err.error != "stale element reference":
                        raise
            if time.monotonic() > deadline:
                raise AssertionError("no element %s within %ss" % (xpath, timeout))
            time.sleep(0.1)

    def ref(self, element):
        return {ELEMENT: element}

    def click(self, element):
        self.cmd("POST", "/element/%s/click" % element)

    def text(self, element):
        return self.cmd("GET", "/element/%s/text" % element)

    def tag(self, element):
        return self.cmd("GET", "/element/%s/name" % element)

    def displayed(self, element):
        return self.cmd("GET", "/element/%s/displayed" % element)

    def attribute(self, element, name):
        return self.cmd("GET", "/element/%s/attribute/%s" % (element, name))

    def send_keys(self, element, text):
        self.cmd("POST", "/element/%s/value" % element, {"text": text})

    def screenshot(self, element):
        return self.cmd("GET", "/element/%s/screenshot" % element)

    def keys(self, *steps, element=None):
        """One key action sequence. Steps are characters to type or
        ("down", key) / ("up", key); the pointer first clicks `element`."""
        actions = []
        if element:
            actions.append({"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                            "actions": [{"type": "pointerMove", "duration": 0, "origin": self.ref(element), "x": 0, "y": 0},
                                        {"type": "pointerDown", "button": 0},
                                        {"type": "pointerUp", "button": 0}]})
        ka = []
        for s in steps:
            if isinstance(s, tuple):
                ka.append({"type": "key" + s[0].capitalize(), "value": s[1]})
            else:
                for ch in s:
                    ka += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        if element:
            ka = [{"type": "pause", "duration": 0}] * 3 + ka
        actions.append({"type": "key", "id": "keyboard", "actions": ka})
        self.cmd("POST", "/actions", {"actions": actions})
        self.cmd("DELETE", "/actions")

    def quit(self):
        try:
            if self.session:
                self._call("DELETE", "/session/%s" % self.session, timeout=20)
        except Exception:
            pass
        self.session = None
        self._stop_driver()

    def _stop_driver(self):
        end_process(self.proc)
        reader = getattr(self, "_reader", None)
        if reader:
            reader.join(2)
        self.proc.stdout.close()
        shutil.rmtree(self._dir, ignore_errors=True)


ENTER, BACKSPACE, CONTROL, ESCAPE, SHIFT = "\ue007", "\ue003", "\ue009", "\ue00c", "\ue008"


# ---------------------------------------------------------------- test base

def test_failed(test):
    """Whether the running test has failed so far; for use in tearDown,
    where unittest's own success flag is reset for the tear-down part."""
    outcome = getattr(test, "_outcome", None)
    result = getattr(outcome, "result", None)
    if result is not None:
        return any(t is test for t, _ in list(result.failures) + list(result.errors))
    return any(exc for _, exc in getattr(outcome, "errors", None) or [])  # before 3.11


class E2ETestCase(unittest.TestCase):
    """One sandbox per class (reset before each test), a storage dir and a
    user id per test, and no browser left behind."""

    def assert_in_order(self, text, parts):
        """Each of `parts` occurs in `text`, the first occurrences in this order."""
        positions = [text.find(part) for part in parts]
        self.assertTrue(all(p >= 0 for p in positions) and positions == sorted(positions), text)

    sandbox = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sandbox = Sandbox().start()

    @classmethod
    def tearDownClass(cls):
        if cls.sandbox:
            cls.sandbox.stop()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.sandbox.reset()
        self.runs = []
        self.storage_dirs = []
        self.storage_dir = self.new_storage_dir()
        self.user_id = fresh_user_id()
        self.port = port_for_user(self.user_id)

    def new_storage_dir(self):
        d = tempfile.mkdtemp(prefix="qm-e2e-")
        self.storage_dirs.append(d)
        return d

    def path(self, name):
        return os.path.join(self.storage_dir, name)

    def profile_dir(self, user_id=None, storage_dir=None):
        uid = self.user_id if user_id is None else user_id
        name = "whatsapp_session_%s" % uid if uid else "whatsapp_session"
        return os.path.join(storage_dir or self.storage_dir, name)

    # The wait mode of the class's runs where a run names none; None: the
    # tool's default (fixed). A file whose checks are not about the fixed
    # pauses sets "adaptive", which spends seconds less on each run.
    WAITS = None

    def start_tool(self, *args, extra_env=None, storage_dir=None, cwd=None, prefix=(), pass_fds=(),
                   stdin=subprocess.DEVNULL):
        if self.WAITS and "QUILLOMAT_WAITS" not in (extra_env or {}):
            extra_env = dict(extra_env or {}, QUILLOMAT_WAITS=self.WAITS)
        run = start_tool(args, storage_dir or self.storage_dir, self.sandbox.port, extra_env, cwd, prefix, pass_fds,
                         stdin)
        self.runs.append(run)
        return run

    def run_tool(self, *args, extra_env=None, storage_dir=None, timeout=240, cwd=None, prefix=()):
        return self.start_tool(*args, extra_env=extra_env, storage_dir=storage_dir, cwd=cwd,
                               prefix=prefix).wait(timeout)

    def tearDown(self):
        try:
            if self._failed():
                self._dump()
        finally:
            for run in self.runs:
                run.kill()
            for d in self.storage_dirs:
                kill_browsers(d, under=True)
                shutil.rmtree(d, ignore_errors=True)
            for run in self.runs:
                run.close()
            super().tearDown()

    def _failed(self):
        return test_failed(self)

    def _dump(self):
        w = sys.stderr.write
        w("\n======== %s failed: tool runs ========\n" % self.id())
        for i, run in enumerate(self.runs, 1):
            status = run.proc.poll()
            w("---- run %d: quillomat %s (status %s%s, %.1fs)\n" % (
                i, " ".join(run.args), status, ", timed out" if run.timed_out else "",
                (run.result.duration if run.result else time.monotonic() - run.started)))
            w("---- stdout:\n%s\n---- stderr:\n%s\n" % (run.stdout(), run.stderr()))
        for d in self.storage_dirs:
            w("---- storage %s: %s\n" % (d, sorted(os.listdir(d)) if os.path.isdir(d) else "gone"))
        try:
            w("---- sandbox received:\n%s\n" % json.dumps(self.sandbox.received(), indent=1))
            w("---- sandbox log (last 300):\n%s\n" % "\n".join(json.dumps(e) for e in self.sandbox.log()[-300:]))
        except Exception as e:  # the sandbox itself may be what broke
            w("---- sandbox unreachable: %s\n" % e)
        w("======== end of %s ========\n" % self.id())


class SharedSessionCase(E2ETestCase):
    """One logged-in browser for all the tests of a class: a storage dir and
    user id of the class, logged in once by a run of the tool itself. Each
    test starts without the session's QR image, markers and error files, and
    gets a scratch dir of its own (self.scratch) for the files it sends."""

    SESSION_FILES = ("QR_{uid}.jpg", "error_{uid}.png", "error_dom.html",
                     "whatsapp_login_success_{uid}.txt", "whatsapp_message_sent_success_{uid}.txt")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.shared_dir = tempfile.mkdtemp(prefix="qm-e2e-shared-")
        cls.shared_uid = fresh_user_id()
        try:
            cls._log_in()
        except BaseException:
            kill_browsers(cls.shared_dir, under=True)
            shutil.rmtree(cls.shared_dir, ignore_errors=True)
            cls.sandbox.stop()
            raise

    @classmethod
    def _log_in(cls):
        run = start_tool(["--user-id", cls.shared_uid], cls.shared_dir, cls.sandbox.port)
        try:
            qr = os.path.join(cls.shared_dir, "QR_%s.jpg" % cls.shared_uid)
            # Bounds that catch a hang, not a slow machine's Chrome start.
            deadline = time.monotonic() + 180
            while not os.path.exists(qr) and time.monotonic() < deadline and run.proc.poll() is None:
                time.sleep(0.1)
            cls.sandbox.scan()
            res = run.wait(180)
            if res.status != 0 or "Session initialized successfully." not in res.stdout:
                raise RuntimeError("shared session did not log in:\n%s\n%s" % (res.stdout, res.stderr))
        finally:
            run.close()

    @classmethod
    def tearDownClass(cls):
        kill_browsers(cls.shared_dir, under=True)
        shutil.rmtree(cls.shared_dir, ignore_errors=True)
        super().tearDownClass()

    page_shapes = "primary"

    def setUp(self):
        super().setUp()
        self._settle_shapes("primary")
        self.scratch = self.storage_dir
        self.storage_dir = self.shared_dir
        self.user_id = self.shared_uid
        self.port = port_for_user(self.user_id)
        for name in self.SESSION_FILES:
            try:
                os.remove(self.path(name.format(uid=self.user_id)))
            except FileNotFoundError:
                pass

    def show_no_client_tab(self):
        """Leaves the session's browser with one blank tab, so the next run
        loads the chat's address."""
        tabs = [t for t in devtools(self.port, "/json/list") if t.get("type") == "page"]
        devtools(self.port, "/json/new?about:blank", method="PUT")
        for t in tabs:
            devtools(self.port, "/json/close/%s" % t["id"])
        deadline = time.monotonic() + 5
        while True:
            urls = [t["url"] for t in devtools(self.port, "/json/list") if t.get("type") == "page"]
            if urls == ["about:blank"] or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        if urls != ["about:blank"]:
            raise AssertionError("the client's tabs did not close: %s" % urls)

    def reset_sandbox(self, **config):
        """Resets the sandbox and applies `config`, waiting for the page to
        redraw when its shape changes: a run must not meet the page halfway
        through a redraw."""
        self.sandbox.reset()
        if config:
            self.sandbox.config(**config)
        self._settle_shapes(config.get("shapes", "primary"))

    def _settle_shapes(self, shapes, timeout=10):
        if shapes == type(self).page_shapes:
            return
        deadline = time.monotonic() + timeout * PATIENCE
        while not any(e.get("event") == "view" and e.get("shapes") == shapes for e in self.sandbox.log()):
            if time.monotonic() > deadline:
                raise AssertionError("the page did not redraw in the %s shapes" % shapes)
            time.sleep(0.1)
        type(self).page_shapes = shapes

    def _dump(self):
        super()._dump()
        sys.stderr.write("---- shared storage %s: %s\n" % (
            self.shared_dir, sorted(os.listdir(self.shared_dir)) if os.path.isdir(self.shared_dir) else "gone"))
