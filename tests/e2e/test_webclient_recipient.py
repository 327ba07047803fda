"""Never the wrong chat: a search that lists messages mentioning the number
under their own header, a number that another contact's holds one digit in,
and a row whose click opens someone else's chat. Every text must reach the
number's own chat and nobody else's, on both page shapes and in both wait
modes."""

import unittest

from harness import SharedSessionCase

BILAL = "447911123456"
CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
    {"name": "Bilal Khan", "phone": BILAL, "time": "09:12"},
    {"name": "Chen Wei", "phone": "14155550123", "time": "Yesterday"},
]
# Messages in Bilal's chat that mention other numbers: the search lists them
# under "Messages", and each row shows the number in its text.
HISTORY = [
    {"chat": BILAL, "text": "Please call my colleague on +447700900123 tomorrow", "out": False},
    {"chat": BILAL, "text": "Asha is on +91 98765 43210", "out": False},
]


class RecipientTest(SharedSessionCase):

    def send(self, phone, message, waits):
        res = self.run_tool("--user-id", self.user_id, "--phone", phone, "--message", message, timeout=120,
                            extra_env={"QUILLOMAT_WAITS": waits})
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Text Sent.\n", res.stdout)
        return res

    def opened(self):
        return [(e["phone"], e["via"]) for e in self.sandbox.log() if e.get("event") == "open-chat"]

    def test_each_text_reaches_the_numbers_own_chat_only(self):
        cases = [
            # (what it shows, number, config beyond contacts and history, fast navigation succeeds)
            ("a message that mentions a number that is no contact", "447700900123", {}, False),
            ("a contact whose number holds the target's last ten digits one digit in", "5511987654321",
             {"contacts": CONTACTS + [{"name": "Ravi", "phone": "919876543210"}]}, False),
            ("a saved contact listed above a message that mentions its number", "9876543210", {}, True),
            ("a row whose click opens another chat", "919876543210", {"misroute": {"919876543210": "14155550123"}},
             False),
        ]
        runs = [(shapes, waits) for shapes in ("primary", "alt") for waits in ("fixed", "adaptive")]
        for shapes, waits in runs:
            for what, phone, config, fast in cases:
                with self.subTest(shapes=shapes, waits=waits, case=what):
                    self.reset_sandbox(**dict({"contacts": CONTACTS, "history": HISTORY, "shapes": shapes}, **config))
                    text = "for %s (%s, %s)" % (phone, shapes, waits)
                    res = self.send(phone, text, waits)
                    digits = "91" + phone if len(phone) == 10 else phone
                    self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": digits, "text": text}],
                                     res.stdout)
                    self.assertEqual("Internal navigation success." in res.stdout, fast, res.stdout)
                    self.assertNotIn("message-result", [via for _, via in self.opened()])
                    if not fast:
                        self.assert_in_order(res.stdout, ["Error opening row: ", "falling back to reload...",
                                                          "Text Sent."])
                    if "misroute" in config:
                        self.assertIn('Error opening row: the chat that opened is "Chen Wei", not the clicked '
                                      'row\'s "Asha Rao"\n', res.stdout)
                    elif not fast:
                        self.assertIn("Error opening row: No search result row shows the number %s\n" % digits,
                                      res.stdout)


if __name__ == "__main__":
    unittest.main()
