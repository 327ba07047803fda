"""Faults during a run, as the host sees them: stop signals, ChromeDriver or
the browser killed or frozen in the middle of a send, markers that cannot be
written, storage that cannot be created, files that cannot be sent. Each
case checks the lines, the exit status, the markers, what the sandbox
received and which processes are left."""

import fcntl
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import uuid

from harness import (PATIENCE, CHROMEDRIVER, SANDBOX_DIR, E2ETestCase, SharedSessionCase, alive, browser_processes,
                     browsers_for_profile, children, devtools, driver_of, end_process, fresh_user_id, is_chromedriver, kill_browsers,
                     port_for_user)

CONTACTS = [{"name": "Asha Rao", "phone": "919876543210", "time": "10:45"}]
ASHA = "919876543210"
GUARD = "Stopping chromedriver service to release connection...\n"
UNKNOWN = "the message's state is unknown and it was not sent again."
OLD_DEBUGGER = SANDBOX_DIR / "old_debugger.py"
OUTDATED = ("runs Chrome 100.0.4896.60, left from before an upgrade, and this ChromeDriver drives Chrome %d only"
            % int(re.search(r"ChromeDriver (\d+)\.", subprocess.run(
                [CHROMEDRIVER, "--version"], capture_output=True, text=True).stdout).group(1)))


class FaultTest(SharedSessionCase):
    WAITS = "adaptive"  # the checks are not about the fixed pauses

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)
        self.login_marker = self.path("whatsapp_login_success_%s.txt" % self.user_id)

    def start(self, *args, **kw):
        return self.start_tool("--user-id", self.user_id, *args, **kw)

    def driver_of(self, run, timeout=20):
        """The ChromeDriver the run started."""
        pid = driver_of(run, timeout)
        if pid is None:
            self.fail("the run started no ChromeDriver")
        return pid

    def await_line(self, run, text, timeout=60):
        self.assertTrue(run.wait_for_output(text, timeout), "no %r in:\n%s" % (text, run.stdout()))

    def assert_gone(self, pid):
        deadline = time.monotonic() + 3 * PATIENCE
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid), "ChromeDriver %d survived the run" % pid)

    def send_text(self, *extra):
        return self.start("--phone", ASHA, "--message", "fault test", *extra)

    def assert_send_ended_unknown(self, res, why):
        """A send cut off mid-way: the run says the message's state is
        unknown, ends through the guard, and claims nothing."""
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Text Error: .+")
        self.assertIn("Error: %s during the send; %s" % (why, UNKNOWN), res.stdout)
        self.assertIn(GUARD, res.stdout)
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(self.sandbox.received(), [])

    # ------------------------------------------------------------ signals

    def test_stop_signals_end_the_run_through_the_guard(self):
        cases = [
            # signal, line after which it comes, whether a driver runs then
            (signal.SIGTERM, "Waiting for message delivery status to update...", True),
            (signal.SIGINT, "Waiting for search results to filter...", True),
            (signal.SIGTERM, "Waiting for another run of this session to finish...", False),
        ]
        for sig, line, with_driver in cases:
            with self.subTest(signal=sig.name, at=line):
                # The status mark comes late: the delivery wait is still on.
                self.reset_sandbox(contacts=CONTACTS, status_delay_ms=30000)
                lock = None
                if not with_driver:
                    lock = open(os.path.join(self.profile_dir(), "quillomat-session.lock"), "a")
                    fcntl.flock(lock, fcntl.LOCK_EX)
                try:
                    run = self.send_text()
                    driver = self.driver_of(run) if with_driver else None
                    self.await_line(run, line)
                    sent_at = time.monotonic()
                    run.proc.send_signal(sig)
                    res = run.wait(30)
                    took = time.monotonic() - sent_at
                finally:
                    if lock:
                        lock.close()
                self.assertEqual(res.status, 128 + sig, res.stdout + res.stderr)
                # Promptly, not once the status mark comes (30 s), with room
                # for a slow machine.
                self.assertLess(took, 10, "the stop took %.1fs" % took)
                self.assertIn("Error: interrupted by %s\n" % sig.name, res.stderr)
                self.assertEqual(GUARD in res.stdout, with_driver, res.stdout)
                if with_driver:
                    self.assert_gone(driver)
                self.assertEqual([c for c in children(run.proc.pid) if is_chromedriver(c)], [])
                # The browser stays for the next run.
                self.assertTrue(browsers_for_profile(self.profile_dir()))
                sent = line.startswith("Waiting for message delivery")
                self.assertEqual(os.path.exists(self.marker), sent)
                self.assertEqual(len(self.sandbox.received()), 1 if sent else 0)
                if os.path.exists(self.marker):
                    os.remove(self.marker)

    # ------------------------------------------------------------ the driver or the browser goes away

    def test_chromedriver_killed_mid_send(self):
        run = self.send_text()
        driver = self.driver_of(run)
        self.await_line(run, "Pasting text message via ClipboardEvent...")
        os.kill(driver, signal.SIGKILL)
        res = run.wait(120)
        self.assert_send_ended_unknown(res, "the connection to chromedriver was lost")
        self.assertNotIn("Error stopping chromedriver service", res.stdout)
        # The browser was not touched: the next run attaches to it.
        res = self.run_tool("--user-id", self.user_id, timeout=60)
        self.assertIn("Attached to existing browser session.\n", res.stdout)
        self.assertIn("Session initialized successfully.\n", res.stdout)

    def test_chromedriver_killed_mid_file_send_empties_the_page_dump(self):
        # The page cannot be read any more: the dump of an older failure
        # must not stand for this one.
        dom = self.path("error_dom.html")
        with open(dom, "w") as f:
            f.write("<html>an older failure</html>")
        doc = os.path.join(self.scratch, "report.pdf")
        with open(doc, "wb") as f:
            f.write(b"%PDF-1.4\n" * 100)
        self.addCleanup(self.reset_sandbox, contacts=CONTACTS, shapes="alt")  # closes the preview left open
        run = self.start("--phone", ASHA, "--file", doc, "--message", "cut off")
        driver = self.driver_of(run)
        self.await_line(run, "Pasting caption via ClipboardEvent...")
        os.kill(driver, signal.SIGKILL)
        res = run.wait(120)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assert_in_order(res.stdout, [
            "\nFile Error: ", "\nError: the connection to chromedriver was lost during the send; " + UNKNOWN, GUARD])
        with open(dom, "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(self.sandbox.received(), [])

    def test_browser_killed_mid_send_is_not_sent_again(self):
        run = self.send_text()
        driver = self.driver_of(run)
        self.await_line(run, "Pasting text message via ClipboardEvent...")
        for pid, _ in browser_processes(self.profile_dir()):
            os.kill(pid, signal.SIGKILL)
        res = run.wait(120)
        self.assert_send_ended_unknown(res, "the browser went away")
        self.assert_gone(driver)
        # The next run starts a new browser on the same profile, still
        # logged in, and sends nothing by itself.
        res = self.run_tool("--user-id", self.user_id, timeout=60)
        self.assertIn("Starting new WhatsApp session", res.stdout)
        self.assertIn("Session initialized successfully.\n", res.stdout)
        self.assertNotIn("QR Scan Required", res.stdout)
        self.assertEqual(self.sandbox.received(), [])

    def test_browser_frozen_during_delivery_is_replaced_next_run(self):
        self.reset_sandbox(contacts=CONTACTS, status_delay_ms=60000)
        # Fixed waits: their delivery check asks until the request bound ends it.
        run = self.start("--phone", ASHA, "--message", "fault test", extra_env={"QUILLOMAT_WAITS": "fixed"})
        self.await_line(run, "Waiting for message delivery status to update...")
        frozen = browser_processes(self.profile_dir())
        try:
            for pid, _ in frozen:
                os.kill(pid, signal.SIGSTOP)
            frozen_at = time.monotonic()
            res = run.wait(90)
            after_freeze = time.monotonic() - frozen_at
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            # The tool's own request bound (30 s) ends the wait.
            self.assertRegex(res.stdout, r"(?m)^Dynamic delivery verification timed out/failed: .*timed out.*"
                                         r"Falling back to safety sleep\.$")
            # One bound and the fallback's sleep (4 s) after the freeze, not two.
            self.assertLess(after_freeze, 55, res.stdout)
            self.assertIn(GUARD, res.stdout)
            with open(self.marker, "rb") as f:
                self.assertEqual(f.read(), b"success")
            self.assertEqual(len(self.sandbox.received()), 1)
            res = self.run_tool("--user-id", self.user_id, timeout=90)
        finally:
            for pid, _ in frozen:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
        self.assertIn("Debugger is UNRESPONSIVE", res.stdout)
        self.assertIn("Session initialized successfully.\n", res.stdout)
        self.assertNotIn("QR Scan Required", res.stdout)
        self.assertFalse(set(p for p, _ in frozen) & set(browsers_for_profile(self.profile_dir())))

    # ------------------------------------------------------------ storage

    def test_markers_that_cannot_be_written(self):
        cases = [
            # marker blocked, line expected, sent
            ("login", r"(?m)^Login Check Timeout/Error: .+", False),
            ("message", r"(?m)^Text Sent\.\nText Error: .+\nError: the message was sent, but its marker could "
                        r"not be written; do not send it again\.$", True),
        ]
        for which, pattern, sent in cases:
            with self.subTest(marker=which):
                self.reset_sandbox(contacts=CONTACTS)
                blocked = self.login_marker if which == "login" else self.marker
                os.mkdir(blocked)
                try:
                    res = self.send_text().wait(120)
                    self.assertEqual(res.status, 0, res.stdout + res.stderr)
                    self.assertRegex(res.stdout, pattern)
                    self.assertTrue(os.path.isdir(blocked))
                    self.assertEqual(len(self.sandbox.received()), 1 if sent else 0)
                    # Nothing else of the session is lost.
                    self.assertTrue(os.path.isdir(self.profile_dir()))
                    if which == "message":
                        with open(self.login_marker, "rb") as f:
                            self.assertEqual(f.read(), b"success")
                finally:
                    os.rmdir(blocked)

    def test_storage_dir_that_cannot_be_created(self):
        blocker = os.path.join(self.scratch, "a-file")
        open(blocker, "w").close()
        res = self.run_tool("--phone", ASHA, "--message", "x", extra_env={
            "WHATSAPP_STORAGE_DIR": os.path.join(blocker, "storage")}, timeout=30)
        self.assertEqual(res.status, 1, res.stdout + res.stderr)
        self.assertRegex(res.stderr, r"^Error: .*a-file/storage")
        self.assertNotIn("Initializing Service...", res.stdout)

    # ------------------------------------------------------------ files

    def test_files_that_cannot_be_sent(self):
        dangling = os.path.join(self.scratch, "gone.pdf")
        os.symlink(os.path.join(self.scratch, "no-such-target"), dangling)
        empty = os.path.join(self.scratch, "empty.txt")
        open(empty, "wb").close()
        cases = [
            # file, line expected (None: none), received
            (dangling, r"(?m)^File Error: %s does not exist$" % re.escape(dangling), 0),
            (empty, None, 1),
        ]
        for path, pattern, received in cases:
            with self.subTest(file=os.path.basename(path)):
                self.reset_sandbox(contacts=CONTACTS)
                res = self.start("--phone", ASHA, "--file", path).wait(120)
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                if pattern:
                    self.assertRegex(res.stdout, pattern)
                    self.assertNotIn("Pasting file", res.stdout)
                else:
                    self.assertNotIn("File Error", res.stdout)
                got = self.sandbox.received()
                self.assertEqual(len(got), received, got)
                self.assertEqual(os.path.exists(self.marker), received == 1)
                if received:
                    self.assertEqual(got[0]["size"], 0)
                if os.path.exists(self.marker):
                    os.remove(self.marker)


class OutdatedBrowserTest(E2ETestCase):
    """A browser left running from before a Chrome or ChromeDriver upgrade,
    played by a stand-in debugger that reports Chrome 100: ChromeDriver
    refuses to attach to it in every run."""

    def new_session(self):
        self.storage_dir = self.new_storage_dir()
        self.user_id = fresh_user_id()
        self.port = port_for_user(self.user_id)

    def start_old_browser(self, browser_id, *extra):
        proc = subprocess.Popen([sys.executable, str(OLD_DEBUGGER), "--port", str(self.port),
                                 "--browser-id", browser_id] + list(extra),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(end_process, proc, 1)
        self.assertEqual(proc.stdout.readline(), b"READY\n")
        return proc

    def write_record(self, browser_id, pid):
        os.makedirs(self.profile_dir())
        with open(os.path.join(self.profile_dir(), "quillomat-browser.json"), "w") as f:
            json.dump({"port": self.port, "browser_id": browser_id, "pid": pid}, f)

    def test_own_outdated_browser_is_restarted_on_the_installed_version(self):
        cases = [
            # stand-in ignores SIGTERM, signal that ends it
            (False, signal.SIGTERM),
            (True, signal.SIGKILL),
        ]
        for ignores_term, ended_by in cases:
            with self.subTest(ignores_term=ignores_term):
                self.new_session()
                browser_id = str(uuid.uuid4())
                old = self.start_old_browser(browser_id, *(["--ignore-term"] if ignores_term else []))
                self.write_record(browser_id, old.pid)

                run = self.start_tool("--user-id", self.user_id)
                self.assertTrue(self.sandbox.scan(timeout=60), run.stdout())
                res = run.wait(120)
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                out = res.stdout
                self.assertEqual(old.wait(5), -ended_by)
                order = ["Debugger is responsive. Attempting to attach...",
                         "Connection failed: ",
                         "Restarting the browser on port %d: it %s.\n" % (self.port, OUTDATED),
                         "Starting new WhatsApp session",
                         "Connected to new browser session.\n",
                         "Session initialized successfully.\n"]
                self.assert_in_order(out, order)
                self.assertIn("only supports Chrome version", out)
                self.assertEqual("Force closing any browser on port %d..." % self.port in out, ignores_term, out)
                # The installed Chrome now holds the port, and the record names it.
                self.assertNotIn("Chrome/100.", devtools(self.port, "/json/version")["Browser"])
                with open(os.path.join(self.profile_dir(), "quillomat-browser.json")) as f:
                    record = json.load(f)
                self.assertEqual(record["port"], self.port)
                self.assertIn(record["pid"], browsers_for_profile(self.profile_dir()))
                self.assertNotEqual(record["browser_id"], browser_id)

    def test_outdated_browser_of_someone_else_is_left_running(self):
        # The record's id answers on the port, but the recorded process is
        # not the one listening there: not provably this session's.
        browser_id = str(uuid.uuid4())
        old = self.start_old_browser(browser_id)
        bystander = subprocess.Popen(["sleep", "300"])
        self.addCleanup(end_process, bystander, 1)
        self.write_record(browser_id, bystander.pid)

        res = self.run_tool("--user-id", self.user_id, timeout=60)
        self.assertEqual(res.status, 1, res.stdout + res.stderr)
        self.assertIn("Error: the browser on port %d %s; it is not provably this session's browser, so it was left "
                      "running. Close it, then run again\n" % (self.port, OUTDATED), res.stderr)
        self.assertNotIn("Restarting the browser", res.stdout)
        self.assertNotIn("Starting new WhatsApp session", res.stdout)
        self.assertIsNone(old.poll())
        self.assertIsNone(bystander.poll())
        self.assertIn("Chrome/100.", devtools(self.port, "/json/version")["Browser"])
        self.assertEqual(browsers_for_profile(self.profile_dir()), [])


if __name__ == "__main__":
    unittest.main()
