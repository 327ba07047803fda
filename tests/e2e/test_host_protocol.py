"""The host protocol through the real binary on the sandbox: the status
stream of each kind of run (through a pipe and a file) and --version.
test_host_idempotency.py has the keys, the delivery levels and the example
host."""

import json
import os
import re
import signal
import threading
import time
import unittest

from harness import PATIENCE, REPO, SharedSessionCase, browsers_for_profile, fresh_user_id, kill_browsers

CONTACTS = [{"name": "Asha Rao", "phone": "919876543210", "time": "10:45"}]
ASHA = "919876543210"
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
VERSION = re.search(r"project\(quillomat VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)
CONFIRMED = re.compile(r"(?m)^Message delivery confirmed in \d+\.\d\ds\.$")


class StatusStream:
    """The stream of one run, read through a pipe (/dev/fd/N) or a file."""

    def __init__(self, test, via):
        self.via, self.lines = via, []
        if via == "pipe":
            self.read_fd, self.write_fd = os.pipe()
            self.arg, self.pass_fds = "/dev/fd/%d" % self.write_fd, (self.write_fd,)
        else:
            self.arg, self.pass_fds = os.path.join(test.scratch, "status-%d.jsonl" % time.monotonic_ns()), ()

    def started(self):
        if self.via == "pipe":
            os.close(self.write_fd)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def _read(self):
        with os.fdopen(self.read_fd, "rb") as f:
            self.lines = f.read().decode().splitlines()

    def events(self, timeout=10):
        if self.via == "pipe":
            # End of file comes with the tool's exit: the browser it started
            # does not hold the pipe.
            self.reader.join(timeout)
            assert not self.reader.is_alive(), "the status pipe stayed open after the run"
        else:
            with open(self.arg, encoding="utf-8") as f:
                self.lines = f.read().splitlines()
        return [json.loads(line) for line in self.lines]


class HostCase(SharedSessionCase):
    """Runs with a status stream on the class's logged-in session."""

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)
        self.journal = self.path("whatsapp_send_journal_%s.json" % self.user_id)

    def start(self, *args, via="file", user_id=None, storage_dir=None, extra_env=None):
        stream = StatusStream(self, via)
        run = self.start_tool("--user-id", user_id or self.user_id, "--status-file", stream.arg, *args,
                              storage_dir=storage_dir, pass_fds=stream.pass_fds, extra_env=extra_env)
        stream.started()
        return run, stream

    def run_status(self, *args, timeout=120, **kw):
        run, stream = self.start(*args, **kw)
        res = run.wait(timeout)
        return res, self.check_stream(stream.events(), res.status)

    def check_stream(self, events, status):
        """Every line an event with its UTC time, exactly one result, last,
        agreeing with the exit status; returns the events."""
        self.assertTrue(events, "no status events")
        for e in events:
            self.assertRegex(e["time"], TIME)
        self.assertEqual([e["event"] for e in events].count("result"), 1, events)
        self.assertEqual(events[-1]["event"], "result", events)
        self.assertEqual(events[-1]["exit_status"], status)
        self.assertEqual(events[0]["event"], "start")
        self.assertEqual((events[0]["version"], events[0]["pid"] > 0), (VERSION, True))
        return events

    def assert_events(self, events, names, outcome, retry, **fields):
        self.assertEqual([e["event"] for e in events], names, events)
        result = events[-1]
        self.assertEqual((result["outcome"], result["retry"]), (outcome, retry), result)
        for k, v in fields.items():
            self.assertEqual(result.get(k), v, result)
        return result

    def fresh(self, **config):
        self.reset_sandbox(contacts=CONTACTS, **config)
        for p in (self.marker,):
            if os.path.exists(p):
                os.remove(p)



class HostProtocolTest(HostCase):

    # ------------------------------------------------------------ the stream of each kind of run

    def test_status_stream_of_each_kind_of_run(self):
        with self.subTest("--version"):
            res = self.run_tool("--version", timeout=10)
            self.assertEqual((res.status, res.stdout), (0, "Process started...\nQuillomat %s\n" % VERSION))

        with self.subTest("text send through a pipe, progress lines unchanged"):
            plain = self.run_tool("--user-id", self.user_id, "--phone", ASHA, "--message", "plain", timeout=120)
            self.fresh()
            res, events = self.run_status("--phone", ASHA, "--message", "plain", via="pipe")
            mask = lambda out: CONFIRMED.sub("confirmed", out)
            self.assertEqual(mask(res.stdout), mask(plain.stdout))
            self.assertEqual(res.stderr, "")
            self.assert_events(events, ["start", "browser", "login", "sent", "delivery", "result"], "sent", "unsafe")
            self.assertEqual((events[0]["user_id"], events[0]["port"]), (self.user_id, self.port))
            self.assertEqual(events[1], dict(events[1], action="attached", port=self.port))
            self.assertEqual(events[2]["state"], "logged_in")
            self.assertEqual(events[3], dict(events[3], kind="text", phone=ASHA, key=None))
            self.assertIn(events[4]["level"], ("sent", "delivered", "read"))
            self.assertNotIn("step", events[-1])

        with self.subTest("file send to a file path"):
            self.fresh()
            doc = os.path.join(self.scratch, "report.pdf")
            with open(doc, "wb") as f:
                f.write(b"%PDF-1.4 report")
            res, events = self.run_status("--phone", ASHA, "--file", doc, "--message", "the report")
            self.assertIn("File Dispatched and Sent.\n", res.stdout)
            self.assert_events(events, ["start", "browser", "login", "sent", "delivery", "result"], "sent", "unsafe")
            self.assertEqual(events[3]["kind"], "file")

        with self.subTest("invalid number"):
            self.fresh(invalid_numbers=["919000000001"])
            res, events = self.run_status("--phone", "9000000001", "--message", "never")
            self.assertEqual(res.status, 0)
            # The chat URL's notice shows before the login check is done.
            self.assert_events(events, ["start", "browser", "result"], "invalid_number", "pointless", step="login")

        with self.subTest("missing file"):
            self.fresh()
            missing = os.path.join(self.scratch, "gone.pdf")
            res, events = self.run_status("--phone", ASHA, "--file", missing)
            self.assertIn("File Error: %s does not exist\n" % missing, res.stdout)
            # The waits stay as they were.
            self.assertIn("Dynamic delivery verification timed out/failed", res.stdout)
            self.assert_events(events, ["start", "browser", "login", "result"], "not_sent", "safe",
                               step="dispatch", error="%s does not exist" % missing)
            self.assertFalse(os.path.exists(self.marker))

        with self.subTest("phone without digits"):
            self.fresh()
            res, events = self.run_status("--phone", "abc", "--message", "lost")
            warning = "--message or --file was given, but --phone has no digits; nothing will be sent."
            self.assertTrue(res.stdout.startswith("Process started...\nWarning: %s\n" % warning), res.stdout)
            self.assertIn("Session initialized successfully.\n", res.stdout)
            self.assert_events(events, ["start", "browser", "login", "result"], "initialized", "pointless",
                               warning=warning)

        with self.subTest("usage error"):
            res, events = self.run_status("--phone", timeout=10)
            self.assertEqual((res.status, res.stdout), (2, "Process started...\n"))
            self.assert_events(events, ["start", "result"], "usage_error", "pointless", step="options",
                               error="argument --phone: expected one argument")

        with self.subTest("malformed setting: the same run again would fail the same way"):
            res, events = self.run_status("--phone", ASHA, "--message", "never",
                                          extra_env={"QUILLOMAT_SESSION_LOCK_WAIT": "5m"}, timeout=30)
            self.assertEqual(res.status, 1)
            self.assertIn('QUILLOMAT_SESSION_LOCK_WAIT is "5m"', res.stderr)
            # Every setting is checked at the start, before the session's lock.
            self.assert_events(events, ["start", "result"], "failed", "pointless", step="settings")

        with self.subTest("SIGTERM during the delivery wait"):
            self.fresh(status_delay_ms=30000)
            run, stream = self.start("--phone", ASHA, "--message", "stopped", via="pipe")
            self.assertTrue(run.wait_for_output("Waiting for message delivery status to update..."), run.stdout())
            run.proc.send_signal(signal.SIGTERM)
            res = run.wait(30)
            self.assertEqual(res.status, 143)
            events = self.check_stream(stream.events(), 143)
            # Sent before the stop: a retry without a key would send it again.
            self.assert_events(events, ["start", "browser", "login", "sent", "result"], "interrupted", "unsafe",
                               step="delivery", error="interrupted by SIGTERM")

    def test_settings_and_their_origins(self):
        line = re.compile(r"^\((environment|config\.env|default)\) ([A-Z_]+)( = .+| is (unset|empty): .+)$")
        storage = self.scratch  # a storage directory of its own: nothing of the session is touched
        config = os.path.join(storage, "config.env")
        uid = fresh_user_id()

        with self.subTest("--show-settings: environment over config.env over the default"):
            with open(config, "w") as f:
                f.write("QUILLOMAT_WAITS=fixed\nquillomat_take_over = 'on'\nQUILLOMAT_PACE=\n")
            res, events = self.run_status("--show-settings", user_id=uid, storage_dir=storage,
                                          extra_env={"QUILLOMAT_WAITS": "adaptive"}, timeout=30)
            self.assertEqual((res.status, res.stderr), (0, ""), res.stdout)
            printed = res.stdout.splitlines()
            self.assertEqual(printed[0], "Process started...")
            for text in printed[1:]:
                self.assertRegex(text, line)
            for expected in ("(environment) QUILLOMAT_WAITS = adaptive",
                             "(config.env) QUILLOMAT_TAKE_OVER = on",
                             "(config.env) QUILLOMAT_PACE is empty: no limits",
                             "(default) DEBUG_HEADLESS = true",
                             "(environment) WHATSAPP_STORAGE_DIR = %s" % storage,
                             "(default) QUILLOMAT_SESSION_LOCK_WAIT = 300"):
                self.assertIn(expected, printed)
            self.assert_events(events, ["start", "result"], "settings_shown", "pointless")
            self.assertNotIn("step", events[-1])
            # The stream holds what the lines show, one entry per line.
            settings = events[0]["settings"]
            self.assertEqual([line.match(t).group(2) for t in printed[1:]], list(settings))
            self.assertEqual(settings["QUILLOMAT_WAITS"], {"value": "adaptive", "origin": "environment"})
            self.assertEqual(settings["QUILLOMAT_TAKE_OVER"], {"value": "on", "origin": "config.env"})
            self.assertEqual(settings["QUILLOMAT_PACE"], {"value": "", "origin": "config.env"})
            self.assertEqual(settings["QUILLOMAT_PROFILE_DIR"], {"value": None, "origin": "default"})
            # No lock, no profile, no browser: the storage holds only the
            # config and the stream.
            self.assertEqual([n for n in os.listdir(storage) if not n.startswith("status-")], ["config.env"])
            self.assertEqual(browsers_for_profile(self.profile_dir(uid, storage)), [])

        with self.subTest("--show-settings with malformed values: all lines, then the first one's error"):
            with open(config, "w") as f:
                f.write("QUILLOMAT_DRIVER_OFFLINE=maybe\n")
            res, events = self.run_status("--show-settings", user_id=uid, storage_dir=storage,
                                          extra_env={"QUILLOMAT_WAITS": "fast"}, timeout=30)
            self.assertEqual(res.status, 1, res.stdout + res.stderr)
            offline = 'QUILLOMAT_DRIVER_OFFLINE is "maybe"; use 1 (cache only) or 0'
            self.assertIn("(config.env) QUILLOMAT_DRIVER_OFFLINE = maybe (error: %s)" % offline, res.stdout)
            self.assertIn('(environment) QUILLOMAT_WAITS = fast (error: QUILLOMAT_WAITS is "fast"; give fixed or '
                          'adaptive)', res.stdout)
            self.assertEqual(len(res.stdout.splitlines()), 1 + len(events[0]["settings"]))
            self.assertEqual(res.stderr, "Error: %s\n" % offline)
            self.assert_events(events, ["start", "result"], "failed", "pointless", step="settings", error=offline)

        with self.subTest("--show-settings takes only --user-id and --status-file"):
            res, events = self.run_status("--show-settings", "--phone", ASHA, user_id=uid, storage_dir=storage,
                                          timeout=30)
            self.assertEqual((res.status, res.stdout), (2, "Process started...\n"))
            self.assert_events(events, ["start", "result"], "usage_error", "pointless", step="options",
                               error="argument --show-settings: not allowed with argument --phone")
            self.assertFalse(os.path.exists(self.profile_dir(uid, storage)))

        with self.subTest("a run's start event carries the origins"):
            shared_config = self.path("config.env")
            with open(shared_config, "w") as f:
                f.write("QUILLOMAT_TAKE_OVER=off\n")
            try:
                res, events = self.run_status(extra_env={"QUILLOMAT_WAITS": "adaptive"})
            finally:
                os.remove(shared_config)
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            self.assertIn("Session initialized successfully.\n", res.stdout)
            start = events[0]
            self.assertEqual((start["waits"], start["locators"]), ("adaptive", []))
            self.assertEqual(start["settings"]["QUILLOMAT_WAITS"], {"value": "adaptive", "origin": "environment"})
            self.assertEqual(start["settings"]["QUILLOMAT_TAKE_OVER"], {"value": "off", "origin": "config.env"})
            self.assertEqual(start["settings"]["DEBUG_HEADLESS"], {"value": "true", "origin": "default"})
            self.assertEqual(start["settings"]["WHATSAPP_STORAGE_DIR"],
                             {"value": self.storage_dir, "origin": "environment"})

    def test_init_with_qr_renewal_close_and_login_timeout(self):
        storage = self.new_storage_dir()
        uid = fresh_user_id()
        self.sandbox.config(qr_refresh_s=2)
        run, stream = self.start(user_id=uid, storage_dir=storage, via="pipe")
        qr = os.path.join(storage, "QR_%s.jpg" % uid)
        # Two renewals of the code: the file is written anew each time.
        deadline = time.monotonic() + 60 * PATIENCE
        seen = set()
        while len(seen) < 3 and time.monotonic() < deadline and run.proc.poll() is None:
            try:
                st = os.stat(qr)
                seen.add((st.st_ino, st.st_mtime_ns))
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        self.assertTrue(self.sandbox.scan())
        res = run.wait(60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        events = self.check_stream(stream.events(), 0)
        names = [e["event"] for e in events]
        self.assertEqual(names[:3], ["start", "browser", "qr"], names)
        qrs = [e for e in events if e["event"] == "qr"]
        self.assertGreaterEqual(len(qrs), 2, events)
        self.assertEqual([e["renewal"] for e in qrs], list(range(len(qrs))))
        self.assertEqual({e["path"] for e in qrs}, {qr})
        self.assertEqual(names[2 + len(qrs):], ["login", "result"])
        self.assertEqual(events[1]["action"], "launched")
        self.assertEqual(events[-2]["state"], "scanned")
        self.assertEqual(events[-1]["outcome"], "initialized")

        res, events = self.run_status("--close", user_id=uid, storage_dir=storage, timeout=60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assert_events(events, ["start", "result"], "closed", "pointless")

        # Nobody scans: the wait for the scan runs out (120 s).
        uid = fresh_user_id()
        res, events = self.run_status(user_id=uid, storage_dir=storage, timeout=200)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Login Check Timeout/Error: timed out after 120 s")
        self.assertEqual([e["event"] for e in events][-2:], ["login", "result"])
        self.assertEqual(events[-2]["state"], "timed_out")
        self.assert_events(events, [e["event"] for e in events], "login_required", "safe", step="login")
        kill_browsers(storage, under=True)


if __name__ == "__main__":
    unittest.main()
