"""Faults during a run, as the host sees them: stop signals, ChromeDriver or
the browser killed or frozen in the middle of a send, markers that cannot be
written, storage that cannot be created, files that cannot be sent. Each
case checks the lines, the exit status, the markers, what the sandbox
received and which processes are left."""

import fcntl
import os
import signal
import time
import unittest

from harness import SharedSessionCase, browser_processes, browsers_for_profile, kill_browsers

CONTACTS = [{"name": "Asha Rao", "phone": "919876543210", "time": "10:45"}]
ASHA = "919876543210"
GUARD = "Stopping chromedriver service to release connection...\n"
UNKNOWN = "the message's state is unknown and it was not sent again."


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


class FaultTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)
        self.login_marker = self.path("whatsapp_login_success_%s.txt" % self.user_id)

    def start(self, *args, **kw):
        return self.start_tool("--user-id", self.user_id, *args, **kw)

    def driver_of(self, run, timeout=20):
        """The ChromeDriver the run started."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [p for p in children(run.proc.pid) if is_chromedriver(p)]
            if found:
                return found[0]
            time.sleep(0.05)
        self.fail("the run started no ChromeDriver")

    def await_line(self, run, text, timeout=60):
        self.assertTrue(run.wait_for_output(text, timeout), "no %r in:\n%s" % (text, run.stdout()))

    def assert_gone(self, pid):
        deadline = time.monotonic() + 3
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid), "ChromeDriver %d survived the run" % pid)

    def send_text(self, *extra):
        return self.start("--phone", ASHA, "--message", "fault test", *extra)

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
                    lock = open(self.path("whatsapp_session_%s.lock" % self.user_id), "a")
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
                self.assertLess(took, 3, "the stop took %.1fs" % took)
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
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Text Error: .+")
        self.assertIn("Error: the connection to chromedriver was lost during the send; " + UNKNOWN, res.stdout)
        self.assertIn(GUARD, res.stdout)
        self.assertNotIn("Error stopping chromedriver service", res.stdout)
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(self.sandbox.received(), [])
        # The browser was not touched: the next run attaches to it.
        res = self.run_tool("--user-id", self.user_id, timeout=60)
        self.assertIn("Attached to existing browser session.\n", res.stdout)
        self.assertIn("Session initialized successfully.\n", res.stdout)

    def test_browser_killed_mid_send_is_not_sent_again(self):
        run = self.send_text()
        driver = self.driver_of(run)
        self.await_line(run, "Pasting text message via ClipboardEvent...")
        for pid, _ in browser_processes(self.profile_dir()):
            os.kill(pid, signal.SIGKILL)
        res = run.wait(120)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Text Error: .+")
        self.assertIn("Error: the browser went away during the send; " + UNKNOWN, res.stdout)
        self.assertIn(GUARD, res.stdout)
        self.assert_gone(driver)
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(self.sandbox.received(), [])
        # The next run starts a new browser on the same profile, still
        # logged in, and sends nothing by itself.
        res = self.run_tool("--user-id", self.user_id, timeout=60)
        self.assertIn("Starting new WhatsApp session", res.stdout)
        self.assertIn("Session initialized successfully.\n", res.stdout)
        self.assertNotIn("QR Scan Required", res.stdout)
        self.assertEqual(self.sandbox.received(), [])

    def test_browser_frozen_during_delivery_is_replaced_next_run(self):
        self.reset_sandbox(contacts=CONTACTS, status_delay_ms=60000)
        run = self.send_text()
        self.await_line(run, "Waiting for message delivery status to update...")
        frozen = browser_processes(self.profile_dir())
        try:
            for pid, _ in frozen:
                os.kill(pid, signal.SIGSTOP)
            res = run.wait(90)
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            # The tool's own request bound (30 s) ends the wait.
            self.assertRegex(res.stdout, r"(?m)^Dynamic delivery verification timed out/failed: .*timed out.*"
                                         r"Falling back to safety sleep\.$")
            self.assertLess(res.duration, 60)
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
        huge = os.path.join(self.scratch, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate(73 << 20)  # sparse; its Base64 is over the 96 MiB channel limit
        empty = os.path.join(self.scratch, "empty.txt")
        open(empty, "wb").close()
        cases = [
            # file, line expected (None: none), received
            (huge, r"(?m)^File Error: file too large for the browser channel \(\d+ bytes, limit \d+\)$", 0),
            (dangling, None, 0),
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


if __name__ == "__main__":
    unittest.main()
