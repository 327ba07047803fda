"""Text sends through the real binary on one logged-in sandbox browser: the
search box of an open client, the chat URL, numbers the search cannot
resolve, invalid numbers, and both page shapes."""

import os
import re
import time
import unittest

from harness import SharedSessionCase

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
    {"name": "Bilal Khan", "phone": "919812345678", "time": "09:12"},
    {"name": "Chen Wei", "phone": "14155550123", "time": "Yesterday"},
]
CONFIRMED = re.compile(r"^Message delivery confirmed in (\d+\.\d\d)s\.$", re.M)


class TextSendTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.sandbox.config(contacts=CONTACTS)
        self.marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)

    def send(self, phone, message, **kw):
        return self.run_tool("--user-id", self.user_id, "--phone", phone, "--message", message, timeout=120, **kw)

    def events(self, name):
        return [e for e in self.sandbox.log() if e.get("event") == name]

    def assert_delivered(self, res):
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Text Sent.\n", res.stdout)
        with open(self.marker, "rb") as f:
            self.assertEqual(f.read(), b"success")
        found = CONFIRMED.findall(res.stdout)
        self.assertEqual(len(found), 1, res.stdout)
        return float(found[0])

    def test_multiline_text_through_the_search_in_both_page_shapes(self):
        # The number as the host gives it, unescaped by the tool; the status
        # mark comes late enough to tell a wait for it from a wait for the
        # bubble alone.
        for shapes, delay_ms in (("primary", 1500), ("alt", 300)):
            with self.subTest(shapes=shapes):
                self.reset_sandbox(contacts=CONTACTS, shapes=shapes, status_delay_ms=delay_ms)
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                res = self.send("9876543210", r"Hi Asha,\nline two\n\nline four")
                self.assertIn("Attempting fast internal navigation to 919876543210...\n", res.stdout)
                self.assertIn("Internal navigation success.\n", res.stdout)
                self.assertNotIn("falling back to reload", res.stdout)
                seconds = self.assert_delivered(res)
                self.assertGreaterEqual(seconds, delay_ms / 1000 - 0.25)
                self.assertLess(seconds, delay_ms / 1000 + 3)
                self.assertEqual(self.sandbox.received(), [
                    {"kind": "text", "chat": "919876543210", "text": "Hi Asha,\nline two\n\nline four"}])
                # No reload: the page that got the text is the one that was open.
                self.assertEqual(self.events("boot"), [])
                pastes = [e for e in self.events("paste") if e.get("editor", "").startswith("composer")]
                self.assertEqual([p["length"] for p in pastes], [len("Hi Asha,\nline two\n\nline four")])

    def test_chat_url_when_no_tab_shows_the_client(self):
        self.show_no_client_tab()
        res = self.send("+91 98123 45678", r"via the address\nsecond line")
        self.assertNotIn("Attempting fast internal navigation", res.stdout)
        self.assert_delivered(res)
        self.assertEqual(self.sandbox.received(), [
            {"kind": "text", "chat": "919812345678", "text": "via the address\nsecond line"}])
        self.assertEqual([e["path"] for e in self.events("boot")], ["/send?phone=919812345678"])

    def test_search_showing_only_another_contact_falls_back_to_the_chat_url(self):
        # "12345" is part of Bilal Khan's number, so the search lists him
        # alone; a number this short never matches a row.
        res = self.send("12345", "for 12345 only")
        out = res.stdout
        order = ["Attempting fast internal navigation to 12345...",
                 "Typed 12345. Waiting for search results to filter...",
                 "Error opening row: ",
                 "Internal navigation failed: ",
                 ", falling back to reload...",
                 "Text Sent."]
        self.assert_in_order(out, order)
        self.assertNotIn("Internal navigation success.", out)
        self.assert_delivered(res)
        self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": "12345", "text": "for 12345 only"}])
        searched = self.events("search")
        self.assertTrue(searched and searched[-1]["query"] == "12345", searched)
        self.assertNotIn("919812345678", [e["phone"] for e in self.events("open-chat")])
        self.assertEqual([e["path"] for e in self.events("boot")], ["/send?phone=12345"])

    def test_emoji_texts_where_the_composer_draws_emoji_as_images(self):
        # The composer's rendered text leaves the images out: "\U0001F44D"
        # alone shows none at all.
        for text in ("\U0001F44D", "Thanks \U0001F64F see you \U0001F389"):
            with self.subTest(text=text):
                self.sandbox.reset()
                self.sandbox.config(contacts=CONTACTS, emoji_images=True)
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                res = self.send("9876543210", text)
                self.assertNotIn("Text Error", res.stdout)
                self.assert_delivered(res)
                self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": "919876543210", "text": text}])

    def test_invalid_number_is_reported_and_dismissed(self):
        self.sandbox.config(invalid_numbers=["919000000001"])
        res = self.send("9000000001", "never sent")
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        lines = res.stdout.splitlines()
        notice = "Error: The phone number is not registered on WhatsApp or is invalid."
        self.assertEqual(lines.count(notice), 1, res.stdout)
        self.assertEqual(lines[lines.index(notice) + 1], "Popup dismissed.")
        with open(self.path("error_%s.png" % self.user_id), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual([e["phone"] for e in self.events("popup-shown")], ["919000000001"])
        self.assertEqual([e["phone"] for e in self.events("popup-dismissed")], ["919000000001"])
        self.assertFalse(os.path.exists(self.marker))
        self.assertNotIn("Pasting", res.stdout)
        self.assertNotIn("Done.", res.stdout)
        time.sleep(0.5)
        self.assertEqual(self.sandbox.received(), [])

    def test_not_on_whatsapp_in_the_chat_history_is_no_notice(self):
        self.sandbox.config(history=[
            {"chat": "919812345678", "text": "My cousin is not on WhatsApp, text him instead", "out": False},
            {"chat": "919812345678", "text": "ok", "out": True}])
        res = self.send("919812345678", "sent anyway")
        self.assertNotIn("not registered on WhatsApp", res.stdout)
        self.assertIn("Internal navigation success.\n", res.stdout)
        self.assert_delivered(res)
        self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": "919812345678", "text": "sent anyway"}])


if __name__ == "__main__":
    unittest.main()
