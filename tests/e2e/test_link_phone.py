"""Linking a new session by a pairing code for the account's phone number,
through the real binary: the code the host shows its user, its renewal, the
phone's entry of it, and the pages that refuse the number or show no code."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import threading
import time
import unittest

from harness import PATIENCE, REPO, E2ETestCase, fresh_user_id, kill_browsers, tool_binary, tool_env
from test_host_protocol import ASHA, CONTACTS

NUMBER = "98765 43210"          # normalised as --phone is: 919876543210
DIGITS = "919876543210"


def plain(code):
    return code.replace("-", "")


class LinkPhoneTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.stream = os.path.join(self.new_storage_dir(), "status.jsonl")
        self.code_file = self.path("pairing_code_%s.txt" % self.user_id)

    def events(self, name=None):
        with open(self.stream, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [e for e in lines if name is None or e["event"] == name]

    def start_link(self, *more):
        return self.start_tool("--user-id", self.user_id, "--link-phone", NUMBER, "--status-file", self.stream,
                               *more)

    def wait_for_code(self, run, differs_from=None, timeout=60):
        """The code file's text once it is there (and differs)."""
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline and run.proc.poll() is None:
            try:
                with open(self.code_file, encoding="ascii") as f:
                    text = f.read()
                if text and text != differs_from:
                    return text
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        self.fail("no %s pairing code; stdout:\n%s" % ("new" if differs_from else "", run.stdout()))

    def issued(self):
        """The codes the sandbox page showed, in order."""
        return [e["code"] for e in self.sandbox.log() if e.get("event") == "link-code"]

    def left_in_storage(self):
        return sorted(n for n in os.listdir(self.storage_dir)
                      if n.startswith(("pairing_code", "QR")) or ".tmp-" in n)

    def test_code_is_reported_renewed_and_entered(self):
        self.sandbox.config(link_code_refresh_s=4)
        run = self.start_link()
        first = self.wait_for_code(run)
        self.assertRegex(first, r"^[A-Z0-9]{4}-[A-Z0-9]{4}\n$")
        self.assertEqual(stat.S_IMODE(os.stat(self.code_file).st_mode), 0o600)
        self.assertEqual(self.issued(), [plain(first.strip())])
        self.assertEqual(self.sandbox.link_codes(), [plain(first.strip())])
        entered = [e for e in self.sandbox.log() if e.get("event") == "link-phone-entered"]
        self.assertEqual([e["phone"] for e in entered], [DIGITS])

        # The page renews the code while the person has not entered it.
        renewed = self.wait_for_code(run, differs_from=first, timeout=10)
        self.assertNotEqual(renewed, first)
        self.assertEqual(self.sandbox.link(code=renewed.strip()), [plain(renewed.strip())])
        res = run.wait(60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)

        self.assert_in_order(res.stdout, ["Checking login status...\n", "Pairing code: %s" % first,
                                          "Waiting for login...\n", "Pairing code: %s" % renewed,
                                          "Login successful.\n", "Session initialized successfully.\n"])
        self.assertNotIn("QR Scan Required", res.stdout)
        codes = self.events("pairing_code")
        self.assertEqual([(e["code"], e["renewal"]) for e in codes][:2],
                         [(first.strip(), 0), (renewed.strip(), 1)])
        self.assertEqual([c["code"] for c in codes], [c[:4] + "-" + c[4:] for c in self.issued()[:len(codes)]])
        for e in codes:
            self.assertEqual(e["path"], self.code_file)
            self.assertEqual(e["lasts_s"], 4)
            self.assertIn("expires in 4 seconds", e["lasts"])
            self.assertRegex(e["shown"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.events("login")[-1]["state"], "linked")
        result = self.events("result")[-1]
        self.assertEqual((result["outcome"], result["retry"]), ("initialized", "pointless"))
        self.assertEqual(self.left_in_storage(), [])
        with open(self.path("whatsapp_login_success_%s.txt" % self.user_id), "rb") as f:
            self.assertEqual(f.read(), b"success")

        # The session is linked: a send goes out once.
        res = self.run_tool("--user-id", self.user_id, "--phone", "+91 91234 56789", "--message", "after link",
                            timeout=120)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.sandbox.wait_received(1)
        time.sleep(1)
        self.assertEqual([(r["chat"], r["text"]) for r in self.sandbox.received()],
                         [("919123456789", "after link")])

    def test_code_reads_as_issued_on_a_right_to_left_page(self):
        # Laid out right to left, the code's first half stands to the right
        # of its second; a reader of the page still meets it first.
        for shapes in ("primary", "alt"):
            with self.subTest(shapes=shapes):
                kill_browsers(self.storage_dir, under=True)  # the last case's page
                self.sandbox.reset()
                self.sandbox.config(page_dir="rtl", shapes=shapes)
                self.user_id = fresh_user_id()
                self.code_file = self.path("pairing_code_%s.txt" % self.user_id)
                run = self.start_link()
                code = self.wait_for_code(run).strip()
                shown = [e for e in self.sandbox.log() if e.get("event") == "link-code"]
                self.assertEqual([(e["dir"], e["firstHalfRight"]) for e in shown], [("rtl", True)])
                self.assertEqual(plain(code), shown[0]["code"])
                self.assertEqual(self.sandbox.link(), [shown[0]["code"]])
                res = run.wait(60)
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                self.assertEqual(self.events("result")[-1]["outcome"], "initialized")
                first = self.events("pairing_code")[0]
                self.assertEqual(first["code"], code)
                # Only the primary page says how long the code lasts.
                self.assertEqual("lasts_s" in first, shapes == "primary")
                self.assertEqual(self.left_in_storage(), [])

    def test_refused_number_and_missing_code_end_the_run(self):
        cases = [
            # config, outcome, retry, the page's words, bound (s)
            ({"refused_link_numbers": [DIGITS]}, "phone_refused", "pointless", "Invalid phone number", (0, 45)),
            ({"link_code": "never"}, "no_pairing_code", "safe", "Loading", (30, 75)),
        ]
        for config, outcome, retry, words, (least, most) in cases:
            with self.subTest(outcome=outcome):
                kill_browsers(self.storage_dir, under=True)
                self.sandbox.reset()
                self.sandbox.config(**config)
                self.user_id = fresh_user_id()
                run = self.start_link()
                res = run.wait(120)
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                result = self.events("result")[-1]
                self.assertEqual((result["outcome"], result["retry"], result["step"]), (outcome, retry, "login"))
                self.assertIn(words, result["error"])
                self.assertRegex(res.stdout, r"(?m)^Login Check Timeout/Error: .*%s" % re.escape(words))
                # The lower bound is the tool's own wait; the upper, room for a slow machine.
                self.assertTrue(least <= res.duration < most * PATIENCE, res.duration)
                self.assertEqual(self.events("pairing_code"), [])
                self.assertNotIn("Session initialized", res.stdout)
                self.assertEqual(self.left_in_storage(), [])
                with open(self.path("error_%s.png" % self.user_id), "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                self.assertFalse(os.path.exists(self.path("whatsapp_login_success_%s.txt" % self.user_id)))
                # The page is left on its QR code for the next run.
                deadline = time.monotonic() + 10 * PATIENCE
                while True:
                    views = [e["view"] for e in self.sandbox.log() if e.get("event") == "view"]
                    if views[-1] == "login" or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertEqual(views[-1], "login", views)

    def test_page_check_of_a_logged_out_session_reports_the_entry_point(self):
        res = self.run_tool("--user-id", self.user_id, "--check-page", "--status-file", self.stream, timeout=120)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        check = self.events("page_check")[0]
        rows = {r["name"]: r for r in check["locators"]}
        self.assertEqual(rows["link_phone_button_xpath"]["shown"], 1)
        for name in ("link_phone_input_xpath", "link_phone_next_xpath", "pairing_code_xpath",
                     "pairing_code_expiry_xpath", "link_phone_refused_xpath"):
            self.assertEqual(rows[name]["shown"], 0, name)


    def test_example_hosts_show_the_code(self):
        hosts = [("python", [sys.executable, str(REPO / "examples" / "host.py")]),
                 ("php", [shutil.which("php") or "php", str(REPO / "examples" / "host.php")])]
        for name, command in hosts:
            with self.subTest(host=name):
                self.sandbox.reset()
                self.sandbox.config(contacts=CONTACTS)
                storage = self.new_storage_dir()
                host = subprocess.Popen(command + ["--tool", tool_binary(), "--user-id", fresh_user_id(),
                                                   "--phone", ASHA, "--message", "linked by code", "--key", name,
                                                   "--link-phone", NUMBER],
                                        env=tool_env(storage, self.sandbox.port), cwd=storage,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                lines, err = [], []
                readers = [threading.Thread(target=lambda: lines.extend(iter(host.stdout.readline, "")), daemon=True),
                           threading.Thread(target=lambda: err.append(host.stderr.read()), daemon=True)]
                for t in readers:
                    t.start()
                try:
                    # The host shows the code while the tool still waits.
                    deadline = time.monotonic() + 90 * PATIENCE
                    while not any(line.startswith("Enter the code") for line in lines) and host.poll() is None:
                        self.assertLess(time.monotonic(), deadline, lines)
                        time.sleep(0.1)
                    codes = self.sandbox.link_codes()
                    self.assertEqual(len(codes), 1, lines)
                    self.assertEqual(self.sandbox.link(), codes)
                    host.wait(180)
                finally:
                    if host.poll() is None:
                        host.kill()
                        host.wait()
                    kill_browsers(storage, under=True)
                    for t in readers:
                        t.join(5)
                    host.stdout.close()
                    host.stderr.close()
                out = "".join(lines)
                self.assertEqual(host.returncode, 0, out + "".join(err))
                code = codes[0][:4] + "-" + codes[0][4:]
                self.assertEqual(out.splitlines(), [
                    "Enter the code %s on the phone (renewal 0)" % code,
                    "init: outcome initialized, exit status 0, retry pointless",
                    "send: outcome interrupted, exit status 143, retry unsafe step=delivery error=interrupted by SIGTERM",
                    "retry: outcome duplicate, exit status 0, retry unsafe"], out)
        self.assertEqual([r["text"] for r in self.sandbox.received() if r["kind"] == "text"], ["linked by code"])


if __name__ == "__main__":
    unittest.main()
