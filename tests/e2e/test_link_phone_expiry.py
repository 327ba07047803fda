"""A pairing code that nobody enters: once the tool stops waiting for the
link, the code file would show a dead code, so it goes, and the page is left
on its QR code. The whole 120 s wait is the behaviour here; the file runs
beside the others."""

import json
import os
import time
import unittest

from harness import PATIENCE, E2ETestCase


class LinkPhoneExpiryTest(E2ETestCase):

    def test_code_file_goes_when_the_link_wait_runs_out(self):
        code_file = self.path("pairing_code_%s.txt" % self.user_id)
        stream = os.path.join(self.new_storage_dir(), "status.jsonl")
        run = self.start_tool("--user-id", self.user_id, "--link-phone", "+44 7700 900123", "--status-file", stream)
        deadline = time.monotonic() + 90 * PATIENCE
        while not os.path.exists(code_file) and run.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(code_file, encoding="ascii") as f:
            self.assertRegex(f.read(), r"^[A-Z0-9]{4}-[A-Z0-9]{4}\n$")
        res = run.wait(200)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Login Check Timeout/Error: timed out after 120 s ")
        self.assertGreaterEqual(res.duration, 120)
        with open(stream, encoding="utf-8") as f:
            events = [json.loads(line) for line in f]
        result = events[-1]
        self.assertEqual((result["outcome"], result["retry"], result["step"]), ("login_required", "safe", "login"))
        self.assertEqual([e["state"] for e in events if e["event"] == "login"], ["timed_out"])
        self.assertFalse(os.path.exists(code_file), "the dead code is still there")
        self.assertEqual([n for n in os.listdir(self.storage_dir) if n.startswith(("pairing_code", "QR"))], [])
        with open(self.path("error_%s.png" % self.user_id), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertFalse(os.path.exists(self.path("whatsapp_login_success_%s.txt" % self.user_id)))
        # Left on the QR code: the next run does not meet the number's box.
        deadline = time.monotonic() + 10 * PATIENCE
        while True:
            views = [e["view"] for e in self.sandbox.log() if e.get("event") == "view"]
            if views[-1] == "login" or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(views[-1], "login", views)


if __name__ == "__main__":
    unittest.main()
