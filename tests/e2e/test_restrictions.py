"""The service's own restrictions: an account restricted or banned, and a
number it may not message now. Each ends the run `restricted` with the
notice's words and sends nothing; in a jobs run a notice about the account
ends the jobs after it the same way, one about a number only its own job;
--check-page names the notice."""

import json
import os
import unittest

from harness import SharedSessionCase

ASHA = "919876543210"
BILAL = "447911123456"
CHEN = "8613812345678"
DANA = "972541234567"
CONTACTS = [
    {"name": "Asha Rao", "phone": ASHA, "time": "10:45"},
    {"name": "Bilal Khan", "phone": BILAL, "time": "09:12"},
    {"name": "Chen Wei", "phone": CHEN, "time": "08:30"},
    {"name": "Dana Levi", "phone": DANA, "time": "08:01"},
]


class RestrictionTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.stream = os.path.join(self.scratch, "status.jsonl")

    def run_status(self, *args, waits="adaptive"):
        if os.path.exists(self.stream):
            os.remove(self.stream)
        res = self.run_tool("--user-id", self.user_id, "--status-file", self.stream, *args, timeout=120,
                            extra_env={"QUILLOMAT_WAITS": waits})
        with open(self.stream) as f:
            return res, [json.loads(line) for line in f]

    def test_each_notice_ends_the_run_restricted_with_its_words(self):
        cases = [
            ("restricted", {"restriction": "restricted"}, "Your account is restricted right now."),
            ("banned", {"restriction": "banned"}, "This account is not allowed to use WhatsApp due to spam."),
            ("cannot_message", {"blocked_numbers": [ASHA]}, "You can\u2019t message this number right now."),
        ]
        for waits in ("adaptive", "fixed"):
            for kind, config, words in cases:
                with self.subTest(kind=kind, waits=waits):
                    self.reset_sandbox(contacts=CONTACTS, **config)
                    res, events = self.run_status("--phone", ASHA, "--message", "held back", waits=waits)
                    result = events[-1]
                    self.assertEqual((result["event"], result["outcome"], result["retry"], result["restriction"]),
                                     ("result", "restricted", "pointless", kind), res.stdout + res.stderr)
                    self.assertIn(words, result["notice"])
                    self.assertIn(words, result["error"])
                    self.assertEqual(res.status, 0)  # as for the invalid-number notice: the result tells
                    self.assertNotIn("Text Sent.", res.stdout)
                    self.assertEqual(self.sandbox.received(), [])
        # The notice gone, the session sends again.
        self.reset_sandbox(contacts=CONTACTS)
        res, events = self.run_status("--phone", ASHA, "--message", "after the notice")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)

    def test_a_chats_notice_ends_only_its_job_an_account_notice_the_rest(self):
        path = os.path.join(self.scratch, "jobs.jsonl")
        lines = [{"phone": ASHA, "message": "first", "key": "r-1"},
                 {"phone": BILAL, "message": "blocked", "key": "r-2"},
                 {"phone": CHEN, "message": "third", "key": "r-3"},
                 {"phone": DANA, "message": "fourth", "key": "r-4"}]
        with open(path, "w") as f:
            f.write("".join(json.dumps(line) + "\n" for line in lines))
        for waits in ("adaptive", "fixed"):
            with self.subTest(waits=waits):
                self.reset_sandbox(contacts=CONTACTS, blocked_numbers=[BILAL])
                self.forget_journal()
                res, events = self.run_status("--jobs", path, waits=waits)
                jobs = {e["line"]: e for e in events if e["event"] == "job"}
                self.assertEqual([jobs[n]["outcome"] for n in (1, 2, 3, 4)], ["sent", "restricted", "sent", "sent"],
                                 res.stdout + res.stderr)
                self.assertEqual((jobs[2]["retry"], jobs[2]["restriction"]), ("pointless", "cannot_message"))
                self.assertIn("You can\u2019t message this number right now.", jobs[2]["notice"])
                self.assertEqual(self.sandbox.received(), [{"kind": "text", "chat": phone, "text": text}
                                                           for phone, text in ((ASHA, "first"), (CHEN, "third"),
                                                                               (DANA, "fourth"))])
                result = events[-1]
                self.assertEqual((result["outcome"], result["counts"]), ("done", {"sent": 3, "restricted": 1}))
        # A notice about the account still ends every job after it.
        self.reset_sandbox(contacts=CONTACTS, restriction="restricted")
        self.forget_journal()
        res, events = self.run_status("--jobs", path)
        jobs = {e["line"]: e for e in events if e["event"] == "job"}
        self.assertEqual([(jobs[n]["outcome"], jobs[n]["retry"], jobs[n]["restriction"]) for n in (1, 2, 3, 4)],
                         [("restricted", "pointless", "restricted")] * 4, res.stdout + res.stderr)
        self.assertIn("the session ended at line 1", jobs[4]["error"])
        self.assertEqual(self.sandbox.received(), [])

    def forget_journal(self):
        for name in os.listdir(self.storage_dir):
            if name.startswith("whatsapp_send_journal"):
                os.remove(self.path(name))

    def test_page_check_names_the_notice(self):
        for config, name in (({"restriction": "restricted"}, "restricted_xpath"),
                             ({"restriction": "banned"}, "banned_xpath"),
                             ({"blocked_numbers": [ASHA]}, "cannot_message_xpath")):
            with self.subTest(name):
                self.reset_sandbox(contacts=CONTACTS, **config)
                res, events = self.run_status("--check-page", "--phone", ASHA)
                check = [e for e in events if e["event"] == "page_check"]
                self.assertEqual(len(check), 1, res.stdout + res.stderr)
                self.assertIn("restricted", check[0]["state"])
                # What the notice stands in place of is not missing.
                self.assertEqual(check[0]["missing"], [], res.stdout)
                shown = {r["name"]: r["shown"] for r in check[0]["locators"]}
                self.assertEqual([n for n in ("restricted_xpath", "banned_xpath", "cannot_message_xpath")
                                  if shown[n] > 0], [name])
                self.assertEqual(self.sandbox.received(), [])


if __name__ == "__main__":
    unittest.main()
