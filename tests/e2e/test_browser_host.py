"""The browser host through the real binary: launch, attach, frozen browser,
profile locks, close mode and Chrome discovery."""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import (PATIENCE, CHROMEDRIVER, E2ETestCase, browser_processes, browsers_for_profile, port_in_use,
                     tool_binary, tool_env)


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


class AttachedPage:
    """A WebDriver session of the test's own on a running browser, through a
    renamed ChromeDriver so the tool's start-up clean-up leaves it alone."""

    def __init__(self, port):
        self._dir = tempfile.mkdtemp(prefix="qm-attach-")
        link = os.path.join(self._dir, "test-webdriver")
        os.symlink(CHROMEDRIVER, link)
        self.proc = subprocess.Popen([link, "--port=0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = ""
        while "started successfully" not in line:
            line = self.proc.stdout.readline().decode()
            if not line:
                raise RuntimeError("chromedriver did not start")
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % int(line.rstrip().rstrip(".").split()[-1])
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "debuggerAddress": "127.0.0.1:%d" % port}}}}
        self.session = self._call("POST", "/session", caps)["sessionId"]

    def _call(self, method, path, body=None):
        req = urllib.request.Request(self.base + path, data=json.dumps(body or {}).encode(), method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())["value"]

    def script(self, js):
        return self._call("POST", "/session/%s/execute/sync" % self.session, {"script": js, "args": []})

    def close(self):
        try:
            self._call("DELETE", "/session/%s" % self.session)
        finally:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()


class BrowserHostTest(E2ETestCase):

    def init_session(self, *extra):
        """A first run: launches the browser, shows the QR code, gets scanned."""
        run = self.start_tool("--user-id", self.user_id, *extra)
        # The waiting lines are not flushed; the QR image is the host's cue.
        qr = self.path("QR_%s.jpg" % self.user_id)
        deadline = time.monotonic() + 60 * PATIENCE
        while not os.path.exists(qr) and time.monotonic() < deadline and run.proc.poll() is None:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(qr), run.stdout())
        self.sandbox.scan()
        return run.wait(60)

    def test_launch_then_attach_keeps_one_browser(self):
        # A host that reads the tool's output to end-of-file must get it when
        # the tool exits, although the browser it launched lives on.
        env = tool_env(self.storage_dir, self.sandbox.port)
        proc = subprocess.Popen([tool_binary(), "--user-id", self.user_id], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        threading.Timer(0.5, self._scan_when_waiting, args=(proc,)).start()
        out, err = proc.communicate(timeout=90)
        out = out.decode()
        self.assertEqual(proc.returncode, 0, out + err.decode())
        for line in ("Port %d is closed. Starting new session..." % self.port,
                     "Starting new WhatsApp session (Headless=True, Port=%d)" % self.port,
                     "Connected to new browser session.",
                     "Set window size to 1920x1080 and page load timeout to 30s.",
                     "Session initialized successfully.",
                     "Stopping chromedriver service to release connection..."):
            self.assertIn(line + "\n", out)

        profile = self.profile_dir()
        mains = browsers_for_profile(profile)
        self.assertEqual(len(mains), 1, "the browser outlives the run")
        argv = cmdline(mains[0])
        self.assertIn("--remote-debugging-port=%d" % self.port, argv)
        self.assertIn("--user-data-dir=%s" % profile, argv)
        self.assertIn("--headless=new", argv)
        self.assertFalse(self._chromedrivers(), "no ChromeDriver of this run survives it")

        second = self.run_tool("--user-id", self.user_id)
        self.assertEqual(second.status, 0, second.stdout)
        self.assertIn("Attached to existing browser session.", second.stdout)
        self.assertNotIn("Starting new WhatsApp session", second.stdout)
        self.assertEqual(browsers_for_profile(profile), mains, "no second browser")

    def _scan_when_waiting(self, proc):
        deadline = time.monotonic() + 60 * PATIENCE
        while time.monotonic() < deadline and proc.poll() is None:
            if self.sandbox.pending():
                self.sandbox.scan()
                return
            time.sleep(0.2)

    def _chromedrivers(self):
        """ChromeDriver processes started for this test's storage directory
        (they inherit the tool's environment); other tests' runs may have
        drivers of their own meanwhile."""
        mine = ("WHATSAPP_STORAGE_DIR=%s" % self.storage_dir).encode()
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    argv = cmdline(int(entry))
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        environ = f.read().split(b"\0")
                except OSError:
                    continue
                if argv and os.path.basename(argv[0]) == "chromedriver" and mine in environ:
                    found.append((int(entry), argv))
        return found

    def test_frozen_browser_is_replaced(self):
        self.assertEqual(self.init_session().status, 0)
        profile = self.profile_dir()
        [old] = browsers_for_profile(profile)
        os.kill(old, signal.SIGSTOP)
        try:
            res = self.run_tool("--user-id", self.user_id, timeout=120)
        finally:
            try:
                os.kill(old, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.assertEqual(res.status, 0, res.stdout)
        out = res.stdout
        order = ["Port %d is open. Checking if browser debugger is responsive..." % self.port,
                 "Debugger responsive check failed: ",
                 "Debugger is UNRESPONSIVE. Chrome might be frozen/deadlocked. Force killing on port %d..." % self.port,
                 "Force closing any browser on port %d..." % self.port,
                 "Starting new WhatsApp session",
                 "Connected to new browser session.",
                 "Session initialized successfully."]
        self.assert_in_order(out, order)
        self.assertNotIn("QR Scan Required", out, "the login survives on the profile")
        new = browsers_for_profile(profile)
        self.assertEqual(len(new), 1)
        self.assertNotEqual(new, [old])

    def test_stale_lock_removed_live_lock_kept(self):
        profile = self.profile_dir()
        os.makedirs(profile)
        lock = os.path.join(profile, "SingletonLock")
        os.symlink("%s-%d" % (os.uname().nodename, 2 ** 22 + 17), lock)  # dangling: no such process
        res = self.init_session()
        self.assertEqual(res.status, 0, res.stdout)
        self.assertIn("Removing stale Chromium SingletonLock...", res.stdout)
        self.assertLess(res.stdout.find("Removing stale"), res.stdout.find("Starting new WhatsApp session"))
        [browser] = browsers_for_profile(profile)
        held = os.readlink(lock)
        self.assertTrue(held.endswith("-%d" % browser), held)

        # The same profile's browser alive on another port: its lock stays.
        other = self.new_storage_dir()
        res = self.run_tool("--user-id", self.user_id, timeout=120, storage_dir=other,
                            extra_env={"WHATSAPP_STORAGE_DIR": os.path.dirname(profile)})
        self.assertNotIn("Removing stale Chromium SingletonLock...", res.stdout)
        self.assertEqual(os.readlink(lock), held)
        self.assertIn(browser, browsers_for_profile(profile))

    def test_close_is_graceful_and_keeps_the_profile(self):
        self.assertEqual(self.init_session().status, 0)
        page = AttachedPage(self.port)
        try:
            page.script("localStorage.setItem('qm-close-test', 'kept-%d'); return true;" % self.port)
        finally:
            page.close()

        res = self.run_tool("--user-id", self.user_id, "--close")
        self.assertEqual(res.status, 0, res.stdout)
        out = res.stdout
        self.assertIn("Closing browser on port %d...\n" % self.port, out)
        self.assertIn("Clean quit successful.\n", out)
        self.assertIn("Force closing any browser on port %d..." % self.port, out)
        self.assertNotIn("Stopping chromedriver service", out)
        self.assertFalse(port_in_use(self.port))
        self.assertEqual(browsers_for_profile(self.profile_dir()), [])

        res = self.run_tool("--user-id", self.user_id)
        self.assertEqual(res.status, 0, res.stdout)
        self.assertIn("Connected to new browser session.", res.stdout)
        self.assertNotIn("QR Scan Required", res.stdout)
        page = AttachedPage(self.port)
        try:
            self.assertEqual(page.script("return localStorage.getItem('qm-close-test');"), "kept-%d" % self.port)
        finally:
            page.close()

        # Nothing on the port: straight to the forced shutdown.
        self.run_tool("--user-id", self.user_id, "--close")
        res = self.run_tool("--user-id", self.user_id, "--close")
        self.assertEqual(res.status, 0)
        tail = res.stdout.split("Initializing Service...\n", 1)[1]
        lines = tail.splitlines()
        self.assertEqual(lines[1:3], ["Closing browser on port %d..." % self.port,
                                      "Force closing any browser on port %d..." % self.port], res.stdout)

    def test_no_chrome_found(self):
        bindir = tempfile.mkdtemp(prefix="qm-bin-")
        empty_root = tempfile.mkdtemp(prefix="qm-root-")
        self.storage_dirs += [bindir, empty_root]
        os.symlink(CHROMEDRIVER, os.path.join(bindir, "chromedriver"))
        res = self.run_tool("--user-id", self.user_id, extra_env={
            "CHROME_PATH": "/nonexistent/chrome", "PATH": bindir, "QUILLOMAT_SEARCH_ROOT": empty_root})
        self.assertEqual(res.status, 1, res.stdout + res.stderr)
        tail = res.stdout.split("Starting new WhatsApp session (Headless=True, Port=%d)\n" % self.port, 1)[1]
        self.assertEqual(tail.splitlines(), [
            "Error: Chrome not found.",
            "Paths searched:",
            "  - Custom config path: /nonexistent/chrome",
            "  - ProgramFiles: C:\\Program Files/Google\\Chrome\\Application\\chrome.exe",
            "  - ProgramFiles(x86): C:\\Program Files (x86)/Google\\Chrome\\Application\\chrome.exe",
            "  - LocalAppData: Google\\Chrome\\Application\\chrome.exe",
            "Please install Google Chrome or specify CHROME_PATH in the environment.",
        ])
        self.assertEqual(browser_processes(self.storage_dir, under=True), [])


if __name__ == "__main__":
    unittest.main()
