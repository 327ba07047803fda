"""The launched browser's defences through the real binary: a debugging
port that refuses web pages' DevTools connections, and the renderer
sandbox kept wherever it can start (QUILLOMAT_CHROME_SANDBOX), as root, as
a user of its own, and where the sandbox cannot start: a Chrome stand-in
that ends as Chromium does there, and the real Chromium under a seccomp
filter that refuses new user namespaces."""

import base64
import hashlib
import json
import os
import pwd
import re
import shlex
import socket
import subprocess
import time
import unittest

from pathlib import Path

from harness import SANDBOX_DIR, WRAPPER, E2ETestCase, browser_processes, browsers_for_profile, children, devtools

NO_SANDBOX_WRAPPER = SANDBOX_DIR / "chrome-no-usable-sandbox.sh"
REFUSE_USERNS = Path(__file__).resolve().parent / "refuse_userns.py"
TEST_USER = "quillomat-e2e"
CONTACTS = [{"name": "Asha Rao", "phone": "919876543210", "time": "10:45"}]
FALLBACK = ('Warning: Chrome could not start its sandbox here (it said "No usable sandbox!"); '
            "starting it again with --no-sandbox.\n")
REFUSED = ("it ended at once, and this system refuses the user namespaces that its sandbox needs: "
           "clone(CLONE_NEWUSER): Operation not permitted")


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]


def descendants(pid):
    found = children(pid)
    for child in list(found):
        found += descendants(child)
    return found


def handshake(port, path, origin=None):
    """The HTTP status of a WebSocket opening handshake, as a page would send it."""
    lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1:%d" % port, "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Key: %s" % base64.b64encode(os.urandom(16)).decode(),
             "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append("Origin: %s" % origin)
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        reply = b""
        while b"\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                break
            reply += chunk
    return int(reply.split(b" ", 2)[1])


class SandboxCase(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.sandbox.config(contacts=CONTACTS)
        self.stream = self.path("status.jsonl")

    def events(self, name=None):
        with open(self.stream) as f:
            events = [json.loads(line) for line in f]
        return [e for e in events if name is None or e["event"] == name]

    def record(self):
        with open(os.path.join(self.profile_dir(), "quillomat-browser.json")) as f:
            return json.load(f)

    def main_browser(self):
        mains = browsers_for_profile(self.profile_dir())
        self.assertEqual(len(mains), 1, mains)
        return mains[0]

    def start(self, *args, chrome=WRAPPER, env=None, **kw):
        extra = {"CHROME_PATH": str(chrome)}
        extra.update(env or {})
        return self.start_tool("--user-id", self.user_id, "--status-file", self.stream, *args,
                               extra_env=extra, **kw)

    def log_in(self, run, timeout=60):
        self.assertTrue(self.sandbox.scan(timeout=timeout), run.stdout())

    def assert_refused_with_sandbox_on(self, res, reason, launches=None):
        """A run with QUILLOMAT_CHROME_SANDBOX=on where the sandbox cannot
        start: at once, one error that names `reason` (a regular
        expression), no browser left, nothing sent; one launch when
        `launches` logs them."""
        self.assertEqual(res.status, 1, res.stdout + res.stderr)
        # At once, from Chrome's own end rather than after the minute of an
        # attach to a browser that is gone: the run said neither of the
        # lines that the long way says.
        self.assertNotIn("did not become responsive", res.stdout)
        self.assertNotIn("Failed to connect to browser", res.stdout)
        error = (re.escape("QUILLOMAT_CHROME_SANDBOX is on, but Chrome could not start its sandbox here (") + reason +
                 re.escape("; its output is in %s); set QUILLOMAT_CHROME_SANDBOX to auto or off to run it without "
                           "its sandbox" % os.path.join(self.profile_dir(), "quillomat-chrome-stderr.log")))
        self.assertTrue(re.fullmatch("Error: %s\n" % error, res.stderr), res.stderr)
        self.assertNotIn("--no-sandbox", res.stdout)
        self.assertEqual(self.events("browser"), [])
        [result] = self.events("result")
        self.assertEqual((result["outcome"], result["retry"], result["step"]), ("failed", "pointless", "browser"))
        self.assertEqual("Error: %s\n" % result["error"], res.stderr)
        if launches:
            with open(launches) as f:
                self.assertEqual(len(f.readlines()), 1)
        self.assertEqual(browser_processes(self.profile_dir()), [])
        self.assertEqual(self.sandbox.received(), [])


class AsRootTest(SandboxCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("runs as root")
        super().setUp()

    def test_auto_as_root_passes_no_sandbox_and_the_port_refuses_web_origins(self):
        run = self.start()
        self.log_in(run)
        res = run.wait(90)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Session initialized successfully.\n", res.stdout)
        self.assertNotIn("Warning: Chrome could not start its sandbox", res.stdout)
        args = cmdline(self.main_browser())
        self.assertIn("--no-sandbox", args)
        self.assertFalse([a for a in args if a.startswith("--remote-allow-origins")], args)
        [browser] = self.events("browser")
        self.assertEqual((browser["action"], browser["sandbox"]), ("launched", False))
        self.assertIs(self.record()["sandbox"], False)

        # A page of any site may open a WebSocket to 127.0.0.1; Chrome
        # refuses it by its Origin, while ChromeDriver sends none.
        address = devtools(self.port, "/json/version")["webSocketDebuggerUrl"]
        path = "/" + address.split("/", 3)[3]
        self.assertTrue(path.startswith("/devtools/browser/"), address)
        self.assertEqual(handshake(self.port, path, "https://evil.example"), 403)
        self.assertEqual(handshake(self.port, path, "http://localhost"), 403)
        self.assertEqual(handshake(self.port, path), 101)

        # A record of an earlier version says nothing of the sandbox: the
        # attach reports it unknown and keeps it so.
        record = self.record()
        del record["sandbox"]
        with open(os.path.join(self.profile_dir(), "quillomat-browser.json"), "w") as f:
            json.dump(record, f)
        res = self.start().wait(90)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Attached to existing browser session.\n", res.stdout)
        [browser] = self.events("browser")
        self.assertEqual((browser["action"], browser["sandbox"]), ("attached", None))
        self.assertIsNone(self.record().get("sandbox"))

    def test_on_fails_where_the_sandbox_cannot_start_and_sends_nothing(self):
        cases = [
            # Chrome stand-in, what the error names
            (NO_SANDBOX_WRAPPER, 'it said "No usable sandbox!"'),
            # The real Chrome refuses its sandbox to root, below the log level it gets.
            (WRAPPER, "it ended at once, and Chrome does not run its sandbox as root"),
        ]
        for chrome, reason in cases:
            with self.subTest(chrome=chrome.name):
                self.storage_dir = self.new_storage_dir()
                self.stream = self.path("status.jsonl")
                launches = self.path("launches.log")
                res = self.start("--phone", "919876543210", "--message", "must not go out", chrome=chrome,
                                 env={"QUILLOMAT_CHROME_SANDBOX": "on", "QUILLOMAT_LAUNCH_LOG": launches}).wait(60)
                self.assert_refused_with_sandbox_on(res, re.escape(reason),
                                                    launches if chrome == NO_SANDBOX_WRAPPER else None)

    def test_malformed_setting_is_refused_before_any_browser(self):
        # From the environment only: config.env may not weaken the sandbox.
        self.stream = self.path("status.jsonl")
        res = self.start(env={"QUILLOMAT_CHROME_SANDBOX": "yes"}).wait(60)
        self.assertEqual(res.status, 1, res.stdout + res.stderr)
        error = 'QUILLOMAT_CHROME_SANDBOX is "yes"; give auto, on or off'
        self.assertEqual(res.stderr, "Error: %s\n" % error)
        self.assertNotIn("Starting new WhatsApp session", res.stdout)
        [result] = self.events("result")
        self.assertEqual((result["outcome"], result["retry"], result["step"], result["error"]),
                         ("failed", "pointless", "settings", error))
        self.assertEqual(browser_processes(self.profile_dir()), [])


class AsUserCase(SandboxCase):
    """The tool run by a user of its own (not root), with its own storage
    directory, as a deployment should run it."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run the tool as another user")
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", TEST_USER], check=True)
        super().setUpClass()

    def new_storage_dir(self):
        d = super().new_storage_dir()
        # Chrome's crash handler writes below HOME.
        os.mkdir(os.path.join(d, "home"))
        user = pwd.getpwnam(TEST_USER)
        for path in (d, os.path.join(d, "home")):
            os.chown(path, user.pw_uid, user.pw_gid)
        return d

    def start(self, *args, env=None, refuse_userns=None, **kw):
        """`refuse_userns`: an errno name; the tool runs where new user
        namespaces are refused with it, and so do its children."""
        extra = {"HOME": os.path.join(self.storage_dir, "home"), "XDG_RUNTIME_DIR": self.storage_dir}
        extra.update(env or {})
        prefix = ["setpriv", "--reuid=" + TEST_USER, "--regid=" + TEST_USER, "--init-groups", "--"]
        if refuse_userns:
            prefix += ["/usr/bin/python3", "-I", REFUSE_USERNS, refuse_userns]
        return super().start(*args, env=extra, prefix=prefix, **kw)

    def user_file(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        user = pwd.getpwnam(TEST_USER)
        os.chown(path, user.pw_uid, user.pw_gid)
        return path

    def logged_chrome(self):
        """The sandbox's Chrome, each start's arguments appended to a log:
        (CHROME_PATH, the log)."""
        log = self.user_file("launches.log", b"")
        chrome = self.path("chrome-logged.sh")
        with open(chrome, "w") as f:
            f.write('#!/bin/sh\nprintf \'%%s\\n\' "$*" >> %s\nexec %s "$@"\n' % (shlex.quote(log),
                                                                       shlex.quote(str(WRAPPER))))
        os.chmod(chrome, 0o755)
        return chrome, log

    def assert_fell_back_once_and_sent_once(self, res, fallback, launches):
        """A run of "sent once" whose first launch, with the sandbox, failed:
        one warning, one launch again with --no-sandbox, one text."""
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertEqual(res.stdout.count(fallback), 1, res.stdout)
        self.assert_in_order(res.stdout, ["Waiting for Chrome to initialize...\n", fallback,
                                          "Connected to new browser session.\n", "Text Sent.\n"])
        with open(launches) as f:
            started = f.read().splitlines()
        self.assertEqual(["--no-sandbox" in line.split() for line in started], [False, True], started)
        self.assertIn("--no-sandbox", cmdline(self.main_browser()))
        [browser] = self.events("browser")
        self.assertEqual((browser["action"], browser["sandbox"]), ("launched", False))
        [result] = self.events("result")
        self.assertEqual((result["outcome"], result["warning"]), ("sent", fallback[len("Warning: "):-1]))
        self.assertIs(self.record()["sandbox"], False)
        time.sleep(1)  # a second send would show by now
        self.assertEqual(self.sandbox.received(), [
            {"kind": "text", "chat": "919876543210", "text": "sent once"}])


class AsUserTest(AsUserCase):

    def test_auto_keeps_the_sandbox_for_the_login_a_text_and_a_file(self):
        run = self.start("--phone", "919876543210", "--message", "through the sandbox")
        self.log_in(run)
        res = run.wait(90)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Text Sent.\n", res.stdout)
        self.assertNotIn("Warning: Chrome could not start its sandbox", res.stdout)
        main = self.main_browser()
        args = cmdline(main)
        self.assertNotIn("--no-sandbox", args)
        self.assertFalse([a for a in args if a.startswith("--remote-allow-origins")], args)
        self.assertEqual(os.stat("/proc/%d" % main).st_uid, pwd.getpwnam(TEST_USER).pw_uid)
        # The renderers run in a user namespace of their own: the sandbox is on.
        browser_ns = os.readlink("/proc/%d/ns/user" % main)
        # (Chrome rewrites its helpers' command lines as one string.)
        renderers = [pid for pid in descendants(main) if "--type=renderer" in " ".join(cmdline(pid))]
        self.assertTrue(renderers)
        self.assertNotIn(browser_ns, [os.readlink("/proc/%d/ns/user" % pid) for pid in renderers])
        [browser] = self.events("browser")
        self.assertEqual((browser["action"], browser["sandbox"]), ("launched", True))
        self.assertIs(self.record()["sandbox"], True)

        data = os.urandom(50_000)
        path = self.user_file("report.pdf", data)
        res = self.start("--phone", "919876543210", "--file", path, "--message", "the file").wait(90)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("File Dispatched and Sent.\n", res.stdout)
        [browser] = self.events("browser")
        self.assertEqual((browser["action"], browser["sandbox"]), ("attached", True))
        self.assertEqual(self.sandbox.wait_received(2, timeout=30), [
            {"kind": "text", "chat": "919876543210", "text": "through the sandbox"},
            {"kind": "file", "chat": "919876543210", "name": "report.pdf", "type": "application/pdf",
             "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "caption": "the file"}])

    def test_auto_falls_back_once_where_the_sandbox_cannot_start(self):
        launches = self.user_file("launches.log", b"")
        run = self.start("--phone", "919876543210", "--message", "sent once", chrome=NO_SANDBOX_WRAPPER,
                         env={"QUILLOMAT_LAUNCH_LOG": launches})
        self.log_in(run)
        self.assert_fell_back_once_and_sent_once(run.wait(90), FALLBACK, launches)


class UserNamespacesRefusedTest(AsUserCase):
    """The real Chromium where new user namespaces are refused: it ends at
    once, and at the log level it is launched with it says nothing, so
    the tool asks the system. Needs Debian's python3-seccomp."""

    @classmethod
    def setUpClass(cls):
        probe = subprocess.run(["/usr/bin/python3", "-I", "-c", "import seccomp"], capture_output=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("needs python3-seccomp (scripts/setup.sh installs it)")
        super().setUpClass()

    def test_auto_falls_back_once_and_sends_once(self):
        chrome, launches = self.logged_chrome()
        fallback = ("Warning: Chrome could not start its sandbox here (%s); starting it again with --no-sandbox.\n"
                    % REFUSED)
        run = self.start("--phone", "919876543210", "--message", "sent once", chrome=chrome, refuse_userns="EPERM")
        # From Chrome's own end, not after the minute of an attach to a
        # browser that is gone: the long way warns that it did not answer.
        self.assertTrue(run.wait_for_output(fallback, timeout=30), run.stdout() + run.stderr())
        self.log_in(run)
        res = run.wait(90)
        self.assertNotIn("did not become responsive", res.stdout)
        self.assertNotIn("Failed to connect to browser", res.stdout)
        self.assert_fell_back_once_and_sent_once(res, fallback, launches)
        # The browser that runs is under the filter too.
        with open("/proc/%d/status" % self.main_browser()) as f:
            self.assertIn("Seccomp:\t2\n", f.read())

    def test_on_fails_at_once_and_sends_nothing(self):
        cases = [
            # errno of the refusal, what the error names
            ("EPERM", re.escape(REFUSED)),
            # Chrome does not expect this one and says so in a fatal line.
            ("ENOSYS", re.escape('it said "sandbox/linux/services/credentials.cc:') +
             r"\d+" + re.escape('] Check failed: . : Function not implemented (38)"')),
        ]
        for refusal, reason in cases:
            with self.subTest(refusal=refusal):
                self.storage_dir = self.new_storage_dir()
                self.stream = self.path("status.jsonl")
                chrome, launches = self.logged_chrome()
                res = self.start("--phone", "919876543210", "--message", "must not go out", chrome=chrome,
                                 env={"QUILLOMAT_CHROME_SANDBOX": "on"}, refuse_userns=refusal).wait(90)
                self.assertNotIn("did not become responsive", res.stdout)
                self.assert_refused_with_sandbox_on(res, reason, launches)


if __name__ == "__main__":
    unittest.main()
