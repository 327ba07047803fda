"""The storage folder may be open to strangers (it often lies in a
web-served upload folder): config.env is read only when it can be trusted
and may not give the settings that choose code, files or chats; every
setting is checked before anything starts; a mirror's credentials are never
shown; outside text reaches standard output only escaped; and what the
tool creates there for itself is private."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from harness import PATIENCE, E2ETestCase, SharedSessionCase, tool_binary, tool_env

GUARDED = ("CHROME_DRIVER_PATH", "CHROME_PATH", "QUILLOMAT_CHROME_SANDBOX", "QUILLOMAT_PROFILE_DIR",
           "QUILLOMAT_DRIVER_JSON_URL", "QUILLOMAT_DRIVER_DOWNLOAD_URL", "QUILLOMAT_DRIVER_CA_FILE",
           "QUILLOMAT_DRIVER_CACHE_DIR", "QUILLOMAT_LOCATORS")
SEND = ("--user-id", "u1", "--phone", "919876543210", "--message", "must not go out")
RULE = "config.env is read only when it can be trusted"
SECRET = "s3cret-pw"


def stand_in(path, record):
    """An executable that notes each start in `record` and fails."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\necho \"$0 $*\" >> '%s'\nexit 1\n" % record)
    os.chmod(path, 0o755)


class UntrustedSettings(unittest.TestCase):
    """Runs that must end before they start anything: no sandbox, no browser."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qm-untrusted-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.storage = os.path.join(self.tmp, "storage")
        os.mkdir(self.storage, 0o755)
        self.config = os.path.join(self.storage, "config.env")
        self.stream = os.path.join(self.tmp, "status.jsonl")
        self.record = os.path.join(self.tmp, "started.log")
        # The driver and the browser, as the host's environment names them:
        # either one started shows in the record.
        self.driver = os.path.join(self.tmp, "chromedriver")
        self.chrome = os.path.join(self.tmp, "chrome")
        stand_in(self.driver, self.record)
        stand_in(self.chrome, self.record)

    def run_tool(self, *args, env=None, timeout=30):
        full = tool_env(self.storage, 0, dict({"CHROME_DRIVER_PATH": self.driver, "CHROME_PATH": self.chrome,
                                               "HOME": self.tmp}, **(env or {})))
        started = time.monotonic()
        p = subprocess.run([tool_binary(), *args, "--status-file", self.stream], env=full, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        took = time.monotonic() - started
        with open(self.stream, encoding="utf-8") as f:
            events = [json.loads(line) for line in f]
        return p, events, took

    def started(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def write_config(self, text, mode=0o600):
        with open(self.config, "w") as f:
            f.write(text)
        os.chmod(self.config, mode)

    def assert_refused_at_start(self, p, events, took, error):
        out, err = p.stdout.decode(), p.stderr.decode()
        self.assertEqual(p.returncode, 1, out + err)
        self.assertEqual(out, "Process started...\n")
        self.assertEqual(err, "Error: %s\n" % error)
        self.assertEqual([e["event"] for e in events], ["start", "result"], events)
        result = events[-1]
        self.assertEqual((result["outcome"], result["retry"], result["step"], result["error"]),
                         ("failed", "pointless", "settings", error))
        self.assertLess(took, 10)
        # Neither process ran, and nothing was made: no lock, no profile,
        # no journal.
        self.assertEqual(self.started(), [])
        self.assertEqual(sorted(n for n in os.listdir(self.storage) if n != "config.env"), [])

    def test_trusted_config_is_read_and_the_stand_ins_notice_a_start(self):
        # What the refusals below are measured against: the same run with a
        # sound config.env starts the driver the environment names.
        self.write_config("QUILLOMAT_TAKE_OVER=on\n", 0o644)
        p, events, _ = self.run_tool(*SEND, timeout=120)
        self.assertEqual(events[0]["settings"]["QUILLOMAT_TAKE_OVER"], {"value": "on", "origin": "config.env"})
        self.assertTrue(any(line.startswith(self.driver) for line in self.started()), p.stdout + p.stderr)

    def test_untrusted_config_ends_the_run_before_anything_starts(self):
        def link():
            os.symlink("/dev/zero", self.config)

        def fifo():
            os.mkfifo(self.config, 0o600)

        def oversized():
            self.write_config("#" * (64 * 1024 + 1))

        def group_writable():
            self.write_config("QUILLOMAT_TAKE_OVER=on\n", 0o664)

        def foreign():
            self.write_config("QUILLOMAT_TAKE_OVER=on\n")
            os.chown(self.config, 65534, 65534)

        def open_folder():
            self.write_config("QUILLOMAT_TAKE_OVER=on\n")
            os.chmod(self.storage, 0o777)

        cases = [
            ("link to /dev/zero", link, "is a symbolic link; it is not followed"),
            ("FIFO", fifo, "is a FIFO, not a regular file"),
            ("over 64 KiB", oversized, "is larger than 65536 bytes"),
            ("group-writable", group_writable, "can be written by its group (mode 0664)"),
            ("folder open to all", open_folder,
             "is in a folder that others can write to without the sticky bit (mode 0777)"),
        ]
        if os.geteuid() == 0:
            cases.append(("another user's", foreign,
                          "belongs to user 65534, neither the user running the tool nor root"))
        for name, make, rule in cases:
            for args in (SEND, ("--show-settings",)):
                with self.subTest(name, args=args[0]):
                    make()
                    p, events, took = self.run_tool(*args)
                    self.assert_refused_at_start(p, events, took, "%s %s; %s" % (self.config, rule, RULE + (
                        ": a regular file (no link, FIFO or device) of at most 64 KiB, owned by the user running "
                        "the tool or root, writable by its owner only, in a folder that others cannot write to "
                        "(or that is sticky)")))
                    # Nothing of the file reached the run.
                    self.assertEqual(events[0]["settings"]["QUILLOMAT_TAKE_OVER"]["origin"], "default")
                    os.chmod(self.storage, 0o755)
                    os.remove(self.config)

    def test_config_naming_an_environment_only_setting_is_refused(self):
        for name in GUARDED:
            with self.subTest(name):
                # Even where the environment gives the same setting.
                self.write_config("QUILLOMAT_TAKE_OVER=on\n%s=%s\n" % (name.lower(), self.driver))
                p, events, took = self.run_tool(*SEND)
                err = p.stderr.decode()
                prefix = "Error: %s may not be set in %s: it " % (name, self.config)
                self.assertTrue(err.startswith(prefix), err)
                self.assertIn("set it in the environment the host starts the tool with, and remove the line", err)
                self.assert_refused_at_start(p, events, took, err[len("Error: "):-1])
                self.assertEqual(events[0]["settings"][name]["origin"], "environment" if name.startswith("CHROME_")
                                 else "default")

    def test_every_setting_is_checked_before_anything_starts(self):
        # QUILLOMAT_PACE_WAIT matters only with QUILLOMAT_PACE, and
        # QUILLOMAT_BROWSER_MAX_MB not for --close: each is refused anyway.
        cases = [
            ({"QUILLOMAT_PACE_WAIT": "abc"}, SEND, 'QUILLOMAT_PACE_WAIT is "abc"; give a whole number of seconds '
                                                   '(0 to 86400)'),
            ({"QUILLOMAT_BROWSER_MAX_MB": "lots"}, ("--user-id", "u1", "--close"),
             'QUILLOMAT_BROWSER_MAX_MB is "lots"; give a whole number of megabytes (1 to 1048576)'),
        ]
        for env, args, error in cases:
            with self.subTest(env=env):
                p, events, took = self.run_tool(*args, env=env)
                self.assert_refused_at_start(p, events, took, error)

    def test_mirror_credentials_are_masked(self):
        mirror = "https://mirror-user:%s@127.0.0.1:1/cft" % SECRET
        masked = "https://***@127.0.0.1:1/cft"
        with self.subTest("--show-settings and the start event"):
            p, events, _ = self.run_tool("--show-settings", env={"QUILLOMAT_DRIVER_JSON_URL": mirror})
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("(environment) QUILLOMAT_DRIVER_JSON_URL = %s\n" % masked, p.stdout.decode())
            self.assertEqual(events[0]["settings"]["QUILLOMAT_DRIVER_JSON_URL"],
                             {"value": masked, "origin": "environment"})
            self.assertNotIn(SECRET, p.stdout.decode() + p.stderr.decode() + json.dumps(events))

        with self.subTest("a malformed address's error"):
            p, events, _ = self.run_tool(*SEND, env={"QUILLOMAT_DRIVER_JSON_URL": mirror.replace("https", "http")})
            self.assertEqual(p.returncode, 1)
            self.assertIn('not "http://***@127.0.0.1:1/cft"', p.stderr.decode())
            self.assertNotIn(SECRET, p.stdout.decode() + p.stderr.decode() + json.dumps(events))

        with self.subTest("a provisioning error"):
            # No driver configured or on the PATH: the facility asks the
            # mirror, which cannot be reached.
            chrome = os.path.join(self.tmp, "chromium")
            with open(chrome, "w") as f:
                f.write("#!/bin/sh\necho 'Chromium 156.0.8078.73 built on Debian GNU/Linux 12 (bookworm)'\n")
            os.chmod(chrome, 0o755)
            bin_dir = os.path.join(self.tmp, "bin")
            os.mkdir(bin_dir)
            for tool in ("sh", "ps", "lsof", "fuser", "kill"):
                found = shutil.which(tool)
                if found:
                    os.symlink(found, os.path.join(bin_dir, tool))
            env = {"QUILLOMAT_DRIVER_JSON_URL": mirror, "QUILLOMAT_DRIVER_DOWNLOAD_URL": mirror,
                   "QUILLOMAT_DRIVER_CACHE_DIR": os.path.join(self.tmp, "cache"), "CHROME_DRIVER_PATH": "",
                   "CHROME_PATH": chrome, "PATH": bin_dir}
            p, events, _ = self.run_tool("--user-id", "u1", "--close", env=env, timeout=120)
            out, err = p.stdout.decode(), p.stderr.decode()
            self.assertEqual(p.returncode, 1, out + err)
            self.assertIn("Error: cannot reach 127.0.0.1:1: ", err)
            self.assertIn("https://***@127.0.0.1:1/cft/", err)
            self.assertIn("https://***@127.0.0.1:1/cft/", events[-1]["error"])
            self.assertNotIn(SECRET, out + err + json.dumps(events))


class LoginFilesModes(E2ETestCase):

    def test_the_qr_image_and_the_login_marker_are_served_their_temporaries_private(self):
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        run = self.start_tool("--user-id", self.user_id)
        qr = self.path("QR_%s.jpg" % self.user_id)
        deadline = time.monotonic() + 60 * PATIENCE
        while not os.path.exists(qr) and time.monotonic() < deadline and run.proc.poll() is None:
            time.sleep(0.05)
        # The mode a web server needs to hand it to the user who scans it.
        self.assertEqual(stat.S_IMODE(os.stat(qr).st_mode), 0o644, run.stdout())
        self.assertTrue(self.sandbox.scan(timeout=60))
        res = run.wait(60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        # A host's page may poll the marker through its web server, as it
        # shows the QR image.
        marker = self.path("whatsapp_login_success_%s.txt" % self.user_id)
        self.assertEqual(stat.S_IMODE(os.stat(marker).st_mode), 0o644)


FORGED = "x\nText Sent.\nDone.\u001b[2J\u0000"
CONTACTS = [{"name": "Asha Rao", "phone": "919876543210", "time": "10:45"}]


class WhatTheToolPrintsAndCreates(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.old_umask = os.umask(0o022)
        self.addCleanup(os.umask, self.old_umask)

    def test_forged_key_stays_on_its_line_and_private_files_are_0600(self):
        jobs = os.path.join(self.scratch, "jobs.jsonl")
        keys = [FORGED, "bidi-\u202eevil\u2028next", "plain-1"]
        with open(jobs, "w") as f:
            for n, key in enumerate(keys):
                f.write(json.dumps({"phone": "919876543210", "message": "job %d" % n, "key": key}) + "\n")
        stream = os.path.join(self.scratch, "status.jsonl")
        res = self.run_tool("--user-id", self.user_id, "--jobs", jobs, "--status-file", stream, timeout=240)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        out = res.stdout
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x00", out)
        self.assertNotIn("\u2028", out)
        self.assertNotIn("\u202e", out)
        lines = out.split("\n")
        jobs_at = [i for i, line in enumerate(lines) if line.startswith("Job ")]
        self.assertEqual([lines[i] for i in jobs_at], [
            "Job 1 (key x\\nText Sent.\\nDone.\\x1b[2J\\x00):",
            "Job 2 (key bidi-\\u202eevil\\u2028next):",
            "Job 3 (key plain-1):"])
        # The refused key's job printed its error and nothing of a send.
        first = lines[jobs_at[0] + 1:jobs_at[1]]
        self.assertEqual(first, ["Error: line 1: field key: a key must not contain control characters"])
        self.assertIn("Text Sent.", lines[jobs_at[2]:])
        with open(stream, encoding="utf-8") as f:
            events = [json.loads(line) for line in f]
        job_events = [e for e in events if e["event"] == "job"]
        self.assertEqual([e["key"] for e in job_events], keys)
        self.assertEqual([e["outcome"] for e in job_events], ["usage_error", "sent", "sent"])
        # Created by the run under umask 022: the stream is its user's only;
        # the marker, which holds nothing private, keeps the mode the host
        # may serve it with.
        marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)
        self.assertEqual(stat.S_IMODE(os.stat(stream).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(marker).st_mode), 0o644)


if __name__ == "__main__":
    unittest.main()
