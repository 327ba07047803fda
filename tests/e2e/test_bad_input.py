"""Unusual and hostile input through the real binary on one logged-in
sandbox browser: long, control, emoji and right-to-left texts; awkward file
names; odd phone numbers; user ids too long for a file name; junk in
config.env."""

import hashlib
import os
import random
import unittest

from harness import SharedSessionCase, browsers_for_profile

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
]
ASHA = "919876543210"


class BadInputTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)

    def run_for(self, *args):
        return self.run_tool("--user-id", self.user_id, *args, timeout=120)

    def fresh(self):
        self.reset_sandbox(contacts=CONTACTS)
        if os.path.exists(self.marker):
            os.remove(self.marker)

    def test_texts_arrive_exactly(self):
        long_text = "".join("line %05d of a long message. " % i + ("\n" if i % 50 == 49 else "")
                            for i in range(3500))[:100000]
        self.assertEqual(len(long_text), 100000)
        cases = [
            ("100,000 characters", long_text),
            ("control characters", "tab\there bell\x07 esc\x1b[31m del\x7f end"),
            ("emoji and right-to-left", "👍🏽 👨‍👩‍👧 🇮🇳 שלום עולם مرحبا بالعالم \u202eabc\u202c ok"),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.fresh()
                res = self.run_for("--phone", ASHA, "--message", text)
                self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
                self.assertIn("Text Sent.\n", res.stdout)
                self.assertNotIn("Text Error", res.stdout)
                self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": ASHA, "text": text}])
                with open(self.marker, "rb") as f:
                    self.assertEqual(f.read(), b"success")

    def test_file_names_arrive_exactly(self):
        data = b"some bytes\x00\xff" * 100
        for name in ('a "quoted" \'name\' with  spaces.txt', "résumé – 日本語 ü.pdf"):
            with self.subTest(name):
                self.fresh()
                path = os.path.join(self.scratch, name)
                with open(path, "wb") as f:
                    f.write(data)
                res = self.run_for("--phone", ASHA, "--file", path)
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                self.assertIn("File Dispatched and Sent.\n", res.stdout)
                got = self.sandbox.received()
                self.assertEqual(len(got), 1, got)
                self.assertEqual((got[0]["name"], got[0]["size"], got[0]["sha256"]),
                                 (name, len(data), hashlib.sha256(data).hexdigest()))

    def test_phone_numbers(self):
        forty = "1234567890" * 4
        cases = [
            # --phone as given, chat that gets the text (None: nothing sent)
            ("Arabic-Indic digits", "٩٨٧٦٥٤٣٢١٠", ASHA),
            ("letters only", "call-me-maybe", None),
            ("40 digits", forty, forty),
        ]
        for name, phone, chat in cases:
            with self.subTest(name):
                self.fresh()
                res = self.run_for("--phone", phone, "--message", "hello")
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                if chat is None:
                    self.assertIn("Session initialized successfully.\n", res.stdout)
                    self.assertNotIn("Pasting", res.stdout)
                    self.assertEqual(self.sandbox.received(), [])
                else:
                    self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": chat, "text": "hello"}])

    def test_help_is_the_parsers_text_as_it_is(self):
        res = self.run_for("--help")
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertTrue(res.stdout.startswith("Process started...\nusage: quillomat "), res.stdout)
        # The text ends with the lines that name the documents, as
        # argparse's epilog: no blank line after them.
        self.assertRegex(res.stdout, r"\n  --version [^\n]*\n\n(?:[^\n]+\n)+man quillomat, [^\n]*\n[^\n]+\.\n\Z")

    def test_user_id_too_long_for_a_file_name_is_a_usage_error(self):
        # 221 bytes is the longest a user id may be; counted in bytes, not
        # characters.
        for uid in ("u" * 300, "é" * 111):
            with self.subTest(length=len(uid.encode())):
                storage = self.new_storage_dir()
                res = self.run_tool("--user-id", uid, "--phone", ASHA, "--message", "x",
                                    storage_dir=storage, timeout=30)
                self.assertEqual(res.status, 2, res.stdout + res.stderr)
                self.assertEqual(res.stdout, "Process started...\n")
                self.assertIn("at most 221 bytes", res.stderr)
                self.assertIn("limited to 255 bytes", res.stderr)
                self.assertEqual(os.listdir(storage), [])
                self.assertEqual(browsers_for_profile(storage, under=True), [])

    def test_junk_in_a_trusted_config_env_is_passed_over(self):
        # Under the size cap, lines that are no setting are skipped; the
        # refusals of a file that cannot be trusted are in
        # test_storage_untrusted_settings.
        config = self.path("config.env")
        junk = random.Random(7).randbytes(60 << 10).replace(b"\n", b" ").replace(b"\r", b" ")
        with open(config, "wb") as f:
            f.write(junk + b"\nQUILLOMAT_TAKE_OVER=on\n")
        try:
            res = self.run_for("--show-settings")
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            self.assertIn("(config.env) QUILLOMAT_TAKE_OVER = on\n", res.stdout)
            res = self.run_for()
            self.assertEqual(res.status, 0, res.stdout[-2000:] + res.stderr)
            self.assertIn("Session initialized successfully.\n", res.stdout)
        finally:
            os.remove(config)

if __name__ == "__main__":
    unittest.main()
