"""The records the tool reads from the storage folder and the files a
setting names, as a stranger with upload rights to that folder could leave
them: each is refused by name, at once and in bounded memory, with a
`result` event, before any browser is started, and is left as it was. And a
keyed file's digest in bounded memory. No sandbox: every run here ends
before a browser would be needed."""

import hashlib
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import browsers_for_profile, tool_binary, tool_env

# No sandbox listens here: a run that got as far as the browser would fail
# differently.
NO_SANDBOX = 9
# Within this, for runs that read nothing large.
QUICK_SECONDS = 10
RSS_LIMIT_KB = 64 * 1024
DEEP = 200000


def run_measured(args, storage, extra_env=None, timeout=60):
    """Runs the tool; returns (status, stdout, stderr, seconds, peak RSS in KiB)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        return _run_measured(args, storage, extra_env, timeout, out, err)


def _run_measured(args, storage, extra_env, timeout, out, err):
    started = time.monotonic()
    proc = subprocess.Popen([tool_binary()] + [str(a) for a in args], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=err, env=tool_env(storage, NO_SANDBOX, extra_env))
    deadline = started + timeout
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            raise AssertionError("the run did not end within %d s" % timeout)
        time.sleep(0.02)
    proc.returncode = os.waitstatus_to_exitcode(status)
    seconds = time.monotonic() - started
    out.seek(0)
    err.seek(0)
    return proc.returncode, out.read().decode(), err.read().decode(), seconds, usage.ru_maxrss


def nested(prefix, depth, suffix):
    return prefix + "[" * depth + "]" * depth + suffix


def entry(**fields):
    e = {"state": "sent", "phone": "919876543210", "text_sha256": hashlib.sha256(b"hello").hexdigest(),
         "file_name": "", "file_sha256": "", "created": 1700000000, "updated": 1700000000}
    e.update(fields)
    return e


def journal_text(**fields):
    return json.dumps({"format": 1, "entries": {"k-old": entry(**fields)}})


class UntrustedRecordsTest(unittest.TestCase):

    def setUp(self):
        self.storage = tempfile.mkdtemp(prefix="qm-untrusted-")
        os.chmod(self.storage, 0o755)
        self.status_file = os.path.join(self.storage, "status.jsonl")
        self.user_id = "u39"
        self.journal = os.path.join(self.storage, "whatsapp_send_journal_%s.json" % self.user_id)

    def tearDown(self):
        shutil.rmtree(self.storage, ignore_errors=True)

    def events(self):
        with open(self.status_file) as f:
            return [json.loads(line) for line in f if line.strip()]

    def place(self, path, kind, content=""):
        """Puts a file of `kind` at `path`; returns what identifies it after."""
        if kind == "link to /dev/zero":
            os.symlink("/dev/zero", path)
        elif kind == "FIFO":
            os.mkfifo(path, 0o600)
        elif kind == "oversized":
            with open(path, "w") as f:
                f.write(content)
            os.truncate(path, self.oversize)  # sparse
        else:
            with open(path, "w") as f:
                f.write(content)
            mode = {"group-writable": 0o664}.get(kind, 0o600)
            os.chmod(path, mode)
            if kind == "foreign owner":
                os.chown(path, 65534, 65534)
        return self.state_of(path)

    @staticmethod
    def state_of(path):
        st = os.lstat(path)
        content = None
        if os.path.isfile(path) and not os.path.islink(path) and st.st_size < (1 << 20):
            with open(path, "rb") as f:
                content = f.read()
        return (st.st_mode, st.st_uid, st.st_size, content)

    def assert_refused(self, res, path, says, outcome, step, exit_status=1):
        status, stdout, stderr, seconds, rss = res
        self.assertEqual(status, exit_status, stdout + stderr)
        self.assertIn(path, stderr)
        self.assertIn(says, stderr)
        self.assertLess(seconds, QUICK_SECONDS)
        self.assertLess(rss, RSS_LIMIT_KB)
        self.assertNotIn("Sent", stdout)
        events = self.events()
        self.assertEqual([e["event"] for e in events][-1], "result", events)
        self.assertEqual((events[-1]["outcome"], events[-1]["step"]), (outcome, step), events[-1])
        self.assertEqual(browsers_for_profile(self.storage, under=True), [])
        marker = os.path.join(self.storage, "whatsapp_message_sent_success_%s.txt" % self.user_id)
        self.assertFalse(os.path.exists(marker))

    def cases(self):
        """(name, kind, content, what the error says)"""
        cases = [
            ("link to /dev/zero", "link to /dev/zero", "", "is a symbolic link"),
            ("FIFO", "FIFO", "", "is a FIFO"),
            ("oversized", "oversized", "{}", "is larger than"),
            ("200,000-deep nesting", "plain",
             nested('{"format": 1, "entries": {"k": ', DEEP, "}}"), "nested deeper than 32"),
            ("a time of the wrong type", "plain", journal_text(updated="1700000000"), "\"updated\" is not a whole number"),
            ("a state of the wrong type", "plain", journal_text(state=1), "\"state\" is not a text"),
            ("an out-of-range time", "plain", journal_text(updated=1e300), "\"updated\" is not a whole number"),
            ("a negative time", "plain", journal_text(created=-5), "\"created\" is out of range"),
            ("group-writable", "group-writable", journal_text(), "can be written by its group"),
        ]
        if os.geteuid() == 0:
            cases.append(("foreign owner", "foreign owner", journal_text(), "belongs to user 65534"))
        return cases

    def test_journal_not_the_tools_is_refused_and_kept(self):
        self.oversize = (64 << 20) + 1
        for name, kind, content, says in self.cases():
            with self.subTest(name):
                for p in (self.journal, self.status_file):
                    if os.path.lexists(p):
                        os.remove(p)
                before = self.place(self.journal, kind, content)
                res = run_measured(["--user-id", self.user_id, "--status-file", self.status_file,
                                    "--phone", "919876543210", "--message", "hello",
                                    "--idempotency-key", "k-new"], self.storage)
                self.assert_refused(res, self.journal, says, "failed", "journal")
                self.assertIn("the send journal", res[2])
                self.assertEqual(self.state_of(self.journal), before)

    def test_locator_file_not_the_hosts_is_refused(self):
        self.oversize = (1 << 20) + 1
        locators = os.path.join(self.storage, "locators.json")
        cases = [
            ("link to /dev/zero", "link to /dev/zero", "", "is a device"),
            ("FIFO", "FIFO", "", "is a FIFO"),
            ("oversized", "oversized", "{}", "is larger than"),
            ("100,000-deep nesting", "plain", nested('{"msg_xpath": ', 100000, "}"), "nested deeper than 32"),
            ("an XPath of the wrong type", "plain", '{"msg_xpath": 7}', "give it an XPath"),
            ("an out-of-range level", "plain", '{"status_labels": {"Sent": 1e300}}', "status_labels"),
            ("group-writable", "group-writable", '{"msg_xpath": "//footer//div"}', "can be written by its group"),
        ]
        if os.geteuid() == 0:
            cases.append(("foreign owner", "foreign owner", '{"msg_xpath": "//footer//div"}', "belongs to user 65534"))
        for name, kind, content, says in cases:
            with self.subTest(name):
                for p in (locators, self.status_file):
                    if os.path.lexists(p):
                        os.remove(p)
                before = self.place(locators, kind, content)
                res = run_measured(["--user-id", self.user_id, "--status-file", self.status_file,
                                    "--phone", "919876543210", "--message", "hello"], self.storage,
                                   {"QUILLOMAT_LOCATORS": locators})
                self.assert_refused(res, locators, says, "failed", "settings")
                self.assertIn("(QUILLOMAT_LOCATORS)", res[2])
                self.assertEqual(self.state_of(locators), before)

    def test_entry_of_an_earlier_version_still_refuses_another_message(self):
        """An entry with plain digests, as earlier versions wrote them: the
        same key for another phone is still a usage error, decided before
        any browser; the run's own digests are keyed with a private secret
        of the storage folder."""
        with open(self.journal, "w") as f:
            f.write(journal_text())
        os.chmod(self.journal, 0o600)
        before = self.state_of(self.journal)
        for name, phone, text in (("another phone number", "919876543211", "hello"),
                                  ("another text", "919876543210", "hullo")):
            with self.subTest(name):
                status, stdout, stderr, seconds, rss = run_measured(
                    ["--user-id", self.user_id, "--status-file", self.status_file, "--phone", phone,
                     "--message", text, "--idempotency-key", "k-old"], self.storage)
                self.assertEqual(status, 2, stdout + stderr)
                self.assertIn("the key k-old was used for another message (%s)" % name, stderr)
                self.assertEqual(self.events()[-1]["outcome"], "usage_error")
                self.assertEqual(self.state_of(self.journal), before)
        key = os.path.join(self.storage, "quillomat_digest_key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

    def test_keyed_gigabyte_file_is_digested_in_bounded_memory(self):
        """The journal's entry of a sparse 1 GiB file, as an earlier version
        wrote it (plain SHA-256): the rerun reads and digests the whole file
        to answer duplicate, and stays far below its size in memory."""
        big = os.path.join(self.storage, "big.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
        digest = hashlib.sha256()
        with open(big, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        with open(self.journal, "w") as f:
            f.write(journal_text(text_sha256=hashlib.sha256(b"").hexdigest(), file_name="big.bin",
                                 file_sha256=digest.hexdigest()))
        os.chmod(self.journal, 0o600)
        status, stdout, stderr, seconds, rss = run_measured(
            ["--user-id", self.user_id, "--status-file", self.status_file, "--phone", "919876543210",
             "--file", big, "--idempotency-key", "k-old"], self.storage, timeout=120)
        self.assertEqual(status, 0, stdout + stderr)
        self.assertIn("Already sent (key k-old); not sent again.\n", stdout)
        self.assertEqual(self.events()[-1]["outcome"], "duplicate")
        print("\nkeyed 1 GiB file: peak RSS %d KiB, %.1f s" % (rss, seconds))
        self.assertLess(rss, RSS_LIMIT_KB)


if __name__ == "__main__":
    unittest.main()
