"""Sessions that share a port or run at the same time, through the real
binary: each session keeps to its own browser, leaves other programs on its
port alone, and runs do not end each other's ChromeDriver."""

import fcntl
import json
import os
import signal
import socket
import subprocess
import sys
import time
import unittest
import uuid

from harness import (PATIENCE, CHROMEDRIVER, E2ETestCase, WRAPPER, browsers_for_profile, port_for_user, port_in_use)

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
    {"name": "Bilal Khan", "phone": "919812345678", "time": "09:12"},
]
RECORD = "quillomat-browser.json"
SESSION_LOCK = "quillomat-session.lock"
WAITING = "Waiting for another run of this session to finish..."


def alive(proc):
    return proc.poll() is None


def colliding_pair(prefix):
    """Two user ids with one derived port, that port and the next two free."""
    seen = {}
    for _ in range(20000):
        uid = "%s%s" % (prefix, uuid.uuid4().hex[:6])
        port = port_for_user(uid)
        if port in seen and port <= 9987 and not any(port_in_use(p) for p in (port, port + 1, port + 2)):
            return seen[port], uid, port
        seen.setdefault(port, uid)
    raise RuntimeError("no colliding pair of user ids found")


def free_user(prefix, spare=1):
    """A user id whose port and the next `spare` ports are free."""
    for _ in range(500):
        uid = "%s%s" % (prefix, uuid.uuid4().hex[:8])
        port = port_for_user(uid)
        if port + spare <= 9989 and not any(port_in_use(p) for p in range(port, port + spare + 1)):
            return uid
    raise RuntimeError("no free port found")


def chromedriver_pids():
    pids = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/comm" % entry) as f:
                    if f.read().strip() == "chromedriver":
                        pids.add(int(entry))
            except OSError:
                pass
    return pids


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class SessionSafetyTest(E2ETestCase):
    WAITS = "adaptive"  # the checks are not about the fixed pauses

    def setUp(self):
        super().setUp()
        self.sandbox.config(contacts=CONTACTS)

    # -------------------------------------------------------------- helpers

    def qr_path(self, uid, storage=None):
        return os.path.join(storage or self.storage_dir, "QR_%s.jpg" % uid if uid else "QR.jpg")

    def args(self, uid, *rest):
        return (["--user-id", uid] if uid else []) + list(rest)

    def logged_in_run(self, uid, *rest, storage=None):
        """A run that shows its own QR code and gets scanned; returns the run
        and the scanned token (the page that showed it is this run's)."""
        run = self.start_tool(*self.args(uid, *rest), storage_dir=storage)
        qr = self.qr_path(uid, storage)
        deadline = time.monotonic() + 60 * PATIENCE
        while not os.path.exists(qr) and time.monotonic() < deadline and alive(run.proc):
            time.sleep(0.1)
        self.assertTrue(os.path.exists(qr), "no QR code of its own:\n" + run.stdout())
        tokens = []
        while not tokens and time.monotonic() < deadline:
            tokens = self.sandbox.pending()
            time.sleep(0.1)
        self.assertEqual(len(tokens), 1, tokens)
        self.assertEqual(self.sandbox.scan(tokens[0]), tokens)
        return run, tokens[0]

    def page_of(self, event, **match):
        for e in self.sandbox.log():
            if e.get("event", e.get("kind")) == event and all(e.get(k) == v for k, v in match.items()):
                return e.get("page")
        return None

    def record(self, uid, storage=None):
        name = "whatsapp_session_%s" % uid if uid else "whatsapp_session"
        with open(os.path.join(storage or self.storage_dir, name, RECORD)) as f:
            return json.load(f)

    def texts(self):
        return [(r["chat"], r["text"]) for r in self.sandbox.received() if r["kind"] == "text"]

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, **kw)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def listener(self, port):
        """A program, not Chrome, that takes connections on the port and
        never answers."""
        code = ("import socket, time\n"
                "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                "s.bind(('127.0.0.1', %d)); s.listen(16); held = []\n"
                "while True: held.append(s.accept())\n" % port)
        proc = self.spawn([sys.executable, "-c", code])
        deadline = time.monotonic() + 5 * PATIENCE
        while not port_in_use(port):
            self.assertLess(time.monotonic(), deadline, "the listener did not start")
            time.sleep(0.05)
        return proc

    # -------------------------------------------------------------- tests

    def test_colliding_user_ids_get_their_own_browsers(self):
        # The default session and a user id on its port 9223 collide like
        # any two user ids.
        a = ""
        b = next(u for u in ("dflt%d" % i for i in range(20000)) if port_for_user(u) == 9223)
        self.assertEqual(port_for_user(b), 9223)

        run_a, _ = self.logged_in_run(a, "--phone", "9876543210", "--message", "only from A")
        res_a = run_a.wait(90)
        self.assertEqual(res_a.status, 0, res_a.stdout + res_a.stderr)
        port_a = self.record(a)["port"]

        run_b, token_b = self.logged_in_run(b, "--phone", "9812345678", "--message", "only from B")
        res_b = run_b.wait(90)
        self.assertEqual(res_b.status, 0, res_b.stdout + res_b.stderr)
        rec_b = self.record(b)
        self.assertNotEqual(rec_b["port"], port_a)
        self.assertIn("Port 9223 is held by another program; this session uses port %d instead.\n"
                      % rec_b["port"], res_b.stdout)
        self.assertNotIn("Attached to existing browser session.", res_b.stdout)

        self.assertEqual(sorted(self.texts()), [("919812345678", "only from B"), ("919876543210", "only from A")])
        # B's text went out through the page that showed B's QR code, in B's profile.
        self.assertEqual(self.page_of("text", text="only from B"), self.page_of("qr", token=token_b))
        [main_b] = browsers_for_profile(self.profile_dir(b))
        self.assertEqual(rec_b["pid"], main_b)
        with open("/proc/%d/cmdline" % main_b, "rb") as f:
            self.assertIn(b"--remote-debugging-port=%d" % rec_b["port"], f.read().split(b"\0"))
        self.assertEqual(len(browsers_for_profile(self.profile_dir(a))), 1)

        # Later runs find each session's browser again.
        self.sandbox.reset()
        self.sandbox.config(contacts=CONTACTS)
        for uid, text in ((b, "B again"), (a, "A again")):
            res = self.run_tool(*self.args(uid, "--phone", "9876543210", "--message", text), timeout=90)
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            self.assertIn("Attached to existing browser session.", res.stdout)
            self.assertNotIn("QR", res.stdout)
        self.assertEqual(self.texts(), [("919876543210", "B again"), ("919876543210", "A again")])

    def test_program_on_the_port_survives_and_the_session_moves(self):
        uid = free_user("own", spare=2)
        port = port_for_user(uid)
        other = self.listener(port)

        run, _ = self.logged_in_run(uid)
        res = run.wait(90)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        moved = "Port %d is held by another program; this session uses port %d instead.\n" % (port, port + 1)
        self.assertIn(moved, res.stdout)
        self.assertIn("Port %d is closed. Starting new session..." % (port + 1), res.stdout)
        self.assertTrue(alive(other))
        self.assertEqual(self.record(uid)["port"], port + 1)

        res = self.run_tool("--user-id", uid, "--phone", "9876543210", "--message", "moved", timeout=90)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn(moved, res.stdout)
        self.assertIn("Attached to existing browser session.", res.stdout)
        self.assertEqual(self.texts(), [("919876543210", "moved")])

        res = self.run_tool("--user-id", uid, "--close", timeout=60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Closing browser on port %d..." % (port + 1), res.stdout)
        self.assertEqual(browsers_for_profile(self.profile_dir(uid)), [])
        self.assertTrue(alive(other), "close mode left the other program alone")

    def test_frozen_browser_is_replaced_and_bystanders_survive(self):
        uid = self.user_id
        run, _ = self.logged_in_run(uid)
        self.assertEqual(run.wait(90).status, 0)
        [old] = browsers_for_profile(self.profile_dir())

        # Bystanders: a client connected to the port, a ChromeDriver that no
        # run of the tool started, a Chromium of another profile, and the
        # driver of a run that died (the one thing that must go).
        client = self.spawn([sys.executable, "-c",
                             "import socket, time; s = socket.create_connection(('127.0.0.1', %d)); "
                             "time.sleep(600)" % self.port])
        foreign_driver = self.spawn([CHROMEDRIVER, "--port=0"])
        other_profile = os.path.join(self.new_storage_dir(), "someone-else")
        other_chrome = self.spawn([WRAPPER, "--headless=new", "--no-sandbox", "--disable-gpu",
                                   "--user-data-dir=%s" % other_profile, "--remote-debugging-port=0",
                                   "about:blank"],
                                  env=dict(os.environ, QUILLOMAT_SANDBOX_PORT=str(self.sandbox.port)))
        dead_uid = free_user("dead")
        dying = self.start_tool("--user-id", dead_uid)
        self.assertTrue(dying.wait_for_output("Waiting for Chrome to initialize...", 30), dying.stdout())
        left_behind = [p for p in chromedriver_pids() if parent_of(p) == dying.proc.pid]
        self.assertEqual(len(left_behind), 1, dying.stdout())
        dying.kill()
        time.sleep(0.5)
        self.assertTrue(all(alive(p) for p in (client, foreign_driver, other_chrome)))

        os.kill(old, signal.SIGSTOP)
        try:
            res = self.run_tool("--user-id", uid, timeout=120)
        finally:
            try:
                os.kill(old, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Debugger is UNRESPONSIVE. Chrome might be frozen/deadlocked. Force killing on port %d..."
                      % self.port, res.stdout)
        self.assertIn("Force closing any browser on port %d...\nProcesses terminated on Linux via lsof.\n"
                      % self.port, res.stdout)
        self.assertNotIn("is held by another program", res.stdout)
        self.assertNotIn("QR Scan Required", res.stdout)
        self.assertFalse(pid_alive(old))
        [new] = browsers_for_profile(self.profile_dir())
        self.assertNotEqual(new, old)
        self.assertEqual(self.record(uid), {"port": self.port, "browser_id": self.record(uid)["browser_id"],
                                            "pid": new, "sandbox": False})
        for name, proc in (("connected client", client), ("unrelated chromedriver", foreign_driver),
                           ("other profile's chromium", other_chrome)):
            self.assertTrue(alive(proc), name + " was ended")
        self.assertFalse([p for p in left_behind if pid_alive(p)], "the dead run's driver is ended")

    def test_two_users_at_once(self):
        u1, u2 = free_user("par"), free_user("par")
        runs = [self.logged_in_run(u)[0] for u in (u1, u2)]
        for r in runs:
            self.assertEqual(r.wait(90).status, 0, r.stdout())
        # Deliveries that take a while keep both drivers busy together.
        self.sandbox.config(status_delay_ms=2500)
        first = self.start_tool("--user-id", u1, "--phone", "9876543210", "--message", "one")
        self.assertTrue(first.wait_for_output("Attached to existing browser session.", 60), first.stdout())
        # The second run's clean-up runs while the first run's driver works.
        second = self.start_tool("--user-id", u2, "--phone", "9812345678", "--message", "two")
        self.assertTrue(second.wait_for_output("Using isolated session", 30), second.stdout())
        self.assertTrue(alive(first.proc), "the first run was still at work during the second's clean-up")
        results = [first.wait(90), second.wait(90)]
        for res in results:
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            self.assertIn("Message delivery confirmed in", res.stdout)
        self.assertEqual(sorted(self.texts()), [("919812345678", "two"), ("919876543210", "one")])

    def test_user_id_named_like_the_lock_file_of_old_of_another(self):
        # The lock of "42" used to be whatsapp_session_42.lock in the
        # storage directory: the profile directory of "42.lock".
        users = (("42", "9876543210", "from 42"), ("42.lock", "9812345678", "from 42.lock"))
        for uid, _, _ in users:
            run, _ = self.logged_in_run(uid)
            res = run.wait(90)
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            self.assertIn("Session initialized successfully.\n", res.stdout)
        for uid, phone, text in users:
            res = self.run_tool("--user-id", uid, "--phone", phone, "--message", text, timeout=120)
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            self.assertIn("Text Sent.\n", res.stdout)
            self.assertTrue(os.path.isfile(os.path.join(self.profile_dir(uid), SESSION_LOCK)))
        self.assertEqual(sorted(self.texts()), [("919812345678", "from 42.lock"), ("919876543210", "from 42")])
        self.assertEqual(len(browsers_for_profile(self.profile_dir("42.lock"))), 1)

    def read_only(self, path):
        """A command prefix that runs the tool with `path` read-only."""
        if os.geteuid() != 0:
            for p in (path, self.profile_dir()):
                os.chmod(p, 0o555)
                self.addCleanup(os.chmod, p, 0o700)
            return ()
        # Root writes through file modes: a read-only bind mount in a mount
        # namespace of the tool's own.
        return ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind -o ro "$0" "$0" && exec "$@"', path)

    def test_close_on_a_read_only_storage_directory(self):
        run, _ = self.logged_in_run(self.user_id)
        self.assertEqual(run.wait(90).status, 0)
        self.assertTrue(browsers_for_profile(self.profile_dir()))
        res = self.run_tool("--user-id", self.user_id, "--close", timeout=60,
                            prefix=self.read_only(self.storage_dir))
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assert_in_order(res.stdout, [
            "Warning: the session lock could not be taken (cannot open lock file ",
            "); closing anyway.\n",
            "Closing browser on port "])
        deadline = time.monotonic() + 10 * PATIENCE
        while browsers_for_profile(self.profile_dir()) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(browsers_for_profile(self.profile_dir()), [])

    def test_same_user_twice_waits_its_turn(self):
        run, _ = self.logged_in_run(self.user_id)
        self.assertEqual(run.wait(90).status, 0)
        runs = [self.start_tool("--user-id", self.user_id, "--phone", phone, "--message", text)
                for phone, text in (("9876543210", "first"), ("9812345678", "second"))]
        results = [r.wait(120) for r in runs]
        for res in results:
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
        waited = [res for res in results if WAITING in res.stdout]
        self.assertEqual(len(waited), 1, [r.stdout for r in results])
        self.assertLess(waited[0].stdout.find(WAITING), waited[0].stdout.find("Cleaning up existing chromedriver"))
        self.assertEqual(sorted(self.texts()), [("919812345678", "second"), ("919876543210", "first")])

        # A run that would wait past its bound gives up with status 1.
        with open(os.path.join(self.profile_dir(), SESSION_LOCK), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            res = self.run_tool("--user-id", self.user_id, "--phone", "9876543210", "--message", "never",
                                extra_env={"QUILLOMAT_SESSION_LOCK_WAIT": "1"}, timeout=30)
        self.assertEqual(res.status, 1, res.stdout + res.stderr)
        self.assertIn(WAITING, res.stdout)
        self.assertIn("another run of this session", res.stderr)
        self.assertNotIn("Cleaning up", res.stdout)

        # The driver starts while a run waits for its turn; a run killed
        # then leaves it to the next run's clean-up.
        with open(os.path.join(self.profile_dir(), SESSION_LOCK), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            waiting = self.start_tool("--user-id", self.user_id, "--phone", "9876543210", "--message", "killed")
            self.assertTrue(waiting.wait_for_output(WAITING, 30), waiting.stdout())
            deadline = time.monotonic() + 10 * PATIENCE
            drivers = []
            while not drivers and time.monotonic() < deadline:
                drivers = [p for p in chromedriver_pids() if parent_of(p) == waiting.proc.pid]
                time.sleep(0.05)
            self.assertEqual(len(drivers), 1, waiting.stdout())
            waiting.kill()
        res = self.run_tool("--user-id", self.user_id, "--close", timeout=60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertFalse([p for p in drivers if pid_alive(p)], "the killed run's driver is ended")
        self.assertNotIn(("919876543210", "killed"), self.texts())


if __name__ == "__main__":
    unittest.main()
