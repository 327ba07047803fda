"""Groups, reached by their exact name: a text and a file go to that group
and nobody else, whatever else carries the name (a contact, a message
result, a second group); a group that takes no message from the account
ends cannot_message; a keyed group send survives a killed run; a run of
jobs mixes groups and numbers. On both page shapes and in both wait
modes."""

import json
import os
import signal
import time
import unittest

from harness import PATIENCE, SharedSessionCase, driver_of, journal_entries

ASHA = "919876543210"
FAMILY_CONTACT = "919812345678"
CONTACTS = [
    {"name": "Asha Rao", "phone": ASHA},
    # A contact saved under a group's name.
    {"name": "Family", "phone": FAMILY_CONTACT},
]
GROUPS = [
    {"id": "fam", "name": "Family", "participants": ["Asha", "Ravi"]},
    {"id": "team1", "name": "Team", "participants": ["Chen"]},
    {"id": "team2", "name": "Team", "participants": ["Meera"]},
    {"id": "notices", "name": "Notices", "participants": ["Admin"], "admins_only": True},
    {"id": "old", "name": "Old Class", "participants": ["Ravi"], "left": True},
    # Named as Asha's number.
    {"id": "num", "name": "9876543210", "participants": ["Asha"]},
]
# Message results that name the group: one in the group's own chat (its row
# carries the group's mark, under the messages header) and one in the
# contact's.
HISTORY = [
    {"chat": "g:fam", "text": "Family photos are up", "out": False},
    {"chat": FAMILY_CONTACT, "text": "Family lunch on Sunday?", "out": False},
]
ADAPTIVE = {"QUILLOMAT_WAITS": "adaptive"}


class GroupsTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.stream = os.path.join(self.scratch, "status.jsonl")
        self.journal = self.path("whatsapp_send_journal_%s.json" % self.user_id)

    def fresh(self, shapes="primary", **config):
        self.reset_sandbox(contacts=CONTACTS, groups=GROUPS, history=HISTORY, shapes=shapes, **config)
        self.sandbox.wait_synced()

    def events(self, name=None):
        with open(self.stream, encoding="utf-8") as f:
            return [e for e in map(json.loads, f) if name is None or e["event"] == name]

    def run_status(self, *args, waits="adaptive", timeout=120):
        res = self.run_tool("--user-id", self.user_id, "--status-file", self.stream, *args, timeout=timeout,
                            extra_env={"QUILLOMAT_WAITS": waits})
        return res, self.events("result")[-1]

    def test_a_text_and_a_file_reach_the_group_only(self):
        attachment = os.path.join(self.scratch, "minutes.txt")
        with open(attachment, "w") as f:
            f.write("minutes\n")
        for shapes, waits in (("primary", "fixed"), ("alt", "adaptive")):
            with self.subTest(shapes=shapes, waits=waits):
                self.fresh(shapes)
                text = "to the family (%s, %s)" % (shapes, waits)
                res, result = self.run_status("--group", "\u200eFamily ", "--message", text, waits=waits)
                self.assertEqual((res.status, result["outcome"]), (0, "sent"), res.stdout + res.stderr)
                self.assertIn("The group's chat is open.\n", res.stdout)
                self.assertEqual(self.events("sent")[-1]["group"], "Family")
                res, result = self.run_status("--group", "Family", "--file", attachment, "--message", "the minutes",
                                       waits=waits)
                self.assertEqual(result["outcome"], "sent", res.stdout + res.stderr)
                received = [(r["kind"], r["chat"], r.get("text", r.get("caption"))) for r in self.sandbox.received()]
                self.assertEqual(received, [("text", "g:fam", text), ("file", "g:fam", "the minutes")])

    def test_refusals_send_nothing_anywhere(self):
        cases = [
            # (what, name, outcome, what the result holds beyond it)
            ("no such group", "Cousins", "no_such_chat", {}),
            ("the case of the name counts", "family", "no_such_chat", {}),
            ("a contact of the name is no group", "Asha Rao", "no_such_chat", {}),
            ("two groups of the name", "Team", "ambiguous_chat", {"count": 2}),
            ("only admins may send", "Notices", "restricted",
             {"restriction": "cannot_message", "notice": "Only admins can send messages."}),
            ("the account left the group", "Old Class", "restricted",
             {"restriction": "cannot_message",
              "notice": "You can\u2019t send messages to this group because you\u2019re no longer a participant."}),
        ]
        for shapes in ("primary", "alt"):
            self.fresh(shapes)
            for what, name, outcome, fields in cases:
                with self.subTest(shapes=shapes, case=what):
                    res, result = self.run_status("--group", name, "--message", "must not go out")
                    self.assertEqual((res.status, result["outcome"], result["retry"]), (0, outcome, "pointless"),
                                     res.stdout + res.stderr)
                    for k, v in fields.items():
                        self.assertEqual(result[k], v)
                    self.assertNotIn("Pasting", res.stdout)
                    self.assertEqual(self.sandbox.received(), [])

    def test_a_keyed_group_send_killed_after_the_enter_arrives_once(self):
        self.fresh(stall_on="after-send", stall_ms=3000)
        text, key = "keyed to the family", "grp-killed"
        run = self.start_tool("--user-id", self.user_id, "--status-file", self.stream, "--group", "Family",
                              "--message", text, "--idempotency-key", key, extra_env=ADAPTIVE)
        driver = driver_of(run)
        self.assertIsNotNone(driver, run.stdout())
        deadline = time.monotonic() + 60 * PATIENCE
        while not [r for r in self.sandbox.received() if r["text"] == text]:
            self.assertLess(time.monotonic(), deadline, run.stdout())
            time.sleep(0.05)
        os.kill(driver, signal.SIGKILL)
        res = run.wait(60)
        self.assertEqual(self.events("result")[-1]["outcome"], "unknown", res.stdout)
        entry = journal_entries(self.journal)[key]
        self.assertEqual((entry["state"], entry["group"], entry["phone"]), ("pending", "Family", ""))
        self.sandbox.config(stall_on="")
        time.sleep(3)  # the page's stall ends

        res, result = self.run_status("--group", "Family", "--message", text, "--idempotency-key", key)
        self.assertEqual(result["outcome"], "duplicate", res.stdout + res.stderr)
        self.assertEqual([(r["chat"], r["text"]) for r in self.sandbox.received()], [("g:fam", text)])

        # The group's key is not the number's, even for a group named as it.
        res, result = self.run_status("--phone", "9876543210", "--message", text, "--idempotency-key", key, timeout=30)
        self.assertEqual((res.status, result["outcome"]), (2, "usage_error"), res.stdout)
        self.assertIn("(another chat)", res.stderr)
        res, result = self.run_status("--group", "9876543210", "--message", "named as a number", "--idempotency-key",
                               "grp-num")
        self.assertEqual(result["outcome"], "sent", res.stdout + res.stderr)
        self.assertEqual(self.sandbox.received()[-1]["chat"], "g:num")

    def test_jobs_mix_groups_and_numbers(self):
        # The group's messages are read at once, the number's only sent.
        self.fresh(levels={"g:fam": {"delivered_ms": 0, "read_ms": 0}})
        jobs = [
            {"phone": FAMILY_CONTACT, "message": "to the contact Family", "key": "j1"},
            {"group": "Family", "message": "to the group Family", "key": "j2"},
            # The chat open is the group's, whose header names the contact too.
            {"phone": FAMILY_CONTACT, "message": "to the contact again", "key": "j3"},
            {"group": "Team", "message": "to no team", "key": "j4"},
            {"phone": ASHA, "message": "to Asha", "key": "j5"},
            {"group": "Family", "message": "to the group again", "key": "j6"},
        ]
        path = os.path.join(self.scratch, "jobs.jsonl")
        with open(path, "w") as f:
            f.write("".join(json.dumps(j) + "\n" for j in jobs))
        res, result = self.run_status("--jobs", path, timeout=300)
        self.assertEqual((res.status, result["outcome"]), (0, "done"), res.stdout + res.stderr)
        self.assertEqual([e["outcome"] for e in self.events("job")],
                         ["sent", "sent", "sent", "ambiguous_chat", "sent", "sent"])
        self.assertEqual([(r["chat"], r["text"]) for r in self.sandbox.received()],
                         [(FAMILY_CONTACT, "to the contact Family"), ("g:fam", "to the group Family"),
                          (FAMILY_CONTACT, "to the contact again"), (ASHA, "to Asha"),
                          ("g:fam", "to the group again")])

        res, result = self.run_status("--delivery-of", "j2", "--delivery-of", "j5", "--delivery-of", "j6")
        self.assertEqual(result["outcome"], "checked", res.stdout + res.stderr)
        self.assertEqual({e["key"]: e["level"] for e in self.events("delivery")},
                         {"j2": "read", "j5": "sent", "j6": "read"})

    def test_the_page_check_reports_the_group_locators(self):
        for shapes in ("primary", "alt"):
            with self.subTest(shapes=shapes):
                self.fresh(shapes)
                res, result = self.run_status("--check-page", "--group", "Family")
                self.assertEqual((result["outcome"], result.get("missing")), ("checked", []), (result, res.stdout))
                found = {l["name"]: l["shown"] for l in self.events("page_check")[-1]["locators"]}
                self.assertGreater(found["group_mark_xpath"], 0)
                self.assertGreater(found["group_participants_xpath"], 0)
                self.assertEqual((found["admins_only_xpath"], found["left_group_xpath"]), (0, 0))
                res, result = self.run_status("--check-page", "--group", "Notices")
                self.assertIn("restricted", self.events("page_check")[-1]["state"], res.stdout)
                found = {l["name"]: l["shown"] for l in self.events("page_check")[-1]["locators"]}
                self.assertEqual(found["admins_only_xpath"], 1)
        # Without a group the check lists none of them.
        res, result = self.run_status("--check-page")
        names = [l["name"] for l in self.events("page_check")[-1]["locators"]]
        self.assertNotIn("group_mark_xpath", names)
        self.assertEqual(self.sandbox.received(), [])


if __name__ == "__main__":
    unittest.main()
