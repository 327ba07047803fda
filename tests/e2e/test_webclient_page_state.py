"""What the page says about the session and the number: a number check
without sending, the client open in another window (stop, or take it over
when asked), and an English page for a profile that prefers Portuguese."""

import json
import os
import unittest

from harness import PATIENCE, E2ETestCase, fresh_user_id, kill_browsers
from test_host_protocol import ASHA, HostCase

STRANGER = "447700900123"
INVALID = "919000000001"


class PageStateTest(HostCase):

    def texts(self):
        return [r.get("text") for r in self.sandbox.received()]

    def test_number_check_without_sending(self):
        cases = [
            ("a contact, through the search", ASHA, False, "initialized", "valid"),
            ("a number that is no contact, by the chat address", STRANGER, True, "initialized", "valid"),
            ("an invalid number", INVALID, False, "invalid_number", "invalid"),
        ]
        for what, phone, by_address, outcome, number in cases:
            with self.subTest(what):
                self.fresh(invalid_numbers=[INVALID])
                if by_address:
                    self.show_no_client_tab()
                res, events = self.run_status("--phone", phone)
                result = events[-1]
                self.assertEqual((res.status, result["outcome"], result.get("number")), (0, outcome, number),
                                 res.stdout)
                self.assertNotIn("Pasting", res.stdout)
                self.assertEqual(self.sandbox.received(), [])

    def test_client_open_in_another_window(self):
        with self.subTest("by default: nothing sent, at once"):
            self.fresh(open_elsewhere=True)
            res, events = self.run_status("--phone", ASHA, "--message", "not while elsewhere")
            result = events[-1]
            self.assertEqual((res.status, result["outcome"], result["retry"]), (0, "open_elsewhere", "pointless"),
                             res.stdout)
            self.assertIn("Warning: WhatsApp is open in another window, so this run sent nothing; set "
                          "QUILLOMAT_TAKE_OVER=on", res.stdout)
            self.assertIn("QUILLOMAT_TAKE_OVER=on", result["warning"])
            self.assertLess(res.duration, 30 * PATIENCE)
            self.assertNotIn("Pasting", res.stdout)
            self.assertFalse([e for e in self.sandbox.log() if e.get("kind") == "use-here"])
            self.assertEqual(self.texts(), [])

        with self.subTest("QUILLOMAT_TAKE_OVER=on: used here, the text arrives once"):
            self.fresh(open_elsewhere=True)
            res, events = self.run_status("--phone", ASHA, "--message", "taken over",
                                          extra_env={"QUILLOMAT_TAKE_OVER": "on"})
            self.assertEqual((res.status, events[-1]["outcome"]), (0, "sent"), res.stdout)
            self.assertIn({"event": "login", "state": "taken_over"},
                          [{k: e[k] for k in ("event", "state")} for e in events if e["event"] == "login"])
            self.assertEqual(len([e for e in self.sandbox.log() if e.get("kind") == "use-here"]), 1)
            self.assertEqual(self.texts(), ["taken over"])


class EnglishPageTest(E2ETestCase):
    """A session of its own whose profile prefers Portuguese, as a person
    who used the window may have left it."""

    def test_a_profile_that_prefers_portuguese_gets_an_english_page(self):
        storage, uid = self.new_storage_dir(), fresh_user_id()
        self.sandbox.config(invalid_numbers=[INVALID])
        os.makedirs(os.path.join(storage, "whatsapp_session_%s" % uid, "Default"))
        with open(os.path.join(storage, "whatsapp_session_%s" % uid, "Default", "Preferences"), "w") as f:
            json.dump({"intl": {"accept_languages": "pt-BR,pt"}}, f)
        try:
            run = self.start_tool("--user-id", uid, storage_dir=storage)
            self.assertTrue(self.sandbox.scan(timeout=60), run.stdout())
            self.assertEqual(run.wait(60).status, 0)
            self.assertEqual(self.sandbox.request("GET", "language")["language"], "en-US")

            status = os.path.join(storage, "status.jsonl")
            res = self.run_tool("--user-id", uid, "--phone", INVALID, "--message", "never sent", "--status-file",
                                status, storage_dir=storage, timeout=120)
            with open(status, encoding="utf-8") as f:
                result = [json.loads(line) for line in f][-1]
            self.assertEqual((res.status, result["outcome"]), (0, "invalid_number"), res.stdout)
            self.assertIn("Error: The phone number is not registered on WhatsApp or is invalid.\n", res.stdout)
            self.assertEqual(self.sandbox.received(), [])
        finally:
            kill_browsers(storage, under=True)


if __name__ == "__main__":
    unittest.main()
