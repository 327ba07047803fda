"""Faults found by trying the tool on pages marked up otherwise than the
sandbox's usual shape: pace gaps kept at the page (a file's paste and
preview count before its gap, not inside it), a gap tightened between runs,
a refusal written with the typographic
apostrophe, a pairing code drawn one character a box, and --check-page's
marks for a locator file. Verdicts come from the stream and the page's own
moments, not from how fast this machine is."""

import json
import os
import re
import time
import unittest

from harness import PATIENCE, E2ETestCase, SharedSessionCase, fresh_user_id, kill_browsers

ASHA = "919876543210"
CONTACTS = [{"name": "Asha Rao", "phone": ASHA, "time": "10:45"}]
# The page's clock (performance.timeOrigin + now) and the tool's wall clock
# are one clock read two ways; they part by less than this.
CLOCKS = 0.02


class PageSideTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.n_runs = 0
        self.fresh()

    def fresh(self):
        self.reset_sandbox(contacts=CONTACTS)
        for name in os.listdir(self.storage_dir):
            if name.startswith("whatsapp_send_pace"):
                os.remove(self.path(name))

    def run_status(self, *args, extra_env=None):
        self.n_runs += 1
        stream = os.path.join(self.scratch, "status-%d.jsonl" % self.n_runs)
        res = self.run_tool("--user-id", self.user_id, "--status-file", stream, *args, timeout=180,
                            extra_env=extra_env)
        with open(stream) as f:
            return res, [json.loads(line) for line in f]

    def send(self, what, pace, waits, wait=30):
        env = {"QUILLOMAT_PACE": pace, "QUILLOMAT_PACE_WAIT": str(wait), "QUILLOMAT_WAITS": waits}
        if what == "file":
            path = os.path.join(self.scratch, "photo-%d.png" % self.n_runs)
            with open(path, "wb") as f:
                f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(30000))
            args = ("--phone", ASHA, "--file", path, "--message", "a caption")
        else:
            args = ("--phone", ASHA, "--message", "text %d" % self.n_runs)
        res, events = self.run_status(*args, extra_env=env)
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        return events

    def page_moments(self):
        """When the page took each message (its send click, its Enter), in s."""
        return [e["at"] / 1000 for e in self.sandbox.log() if e.get("event") in ("send-file", "send-text")]

    def test_gaps_hold_at_the_page_after_a_file_and_after_a_text(self):
        for waits in ("fixed", "adaptive"):
            with self.subTest(waits=waits):
                self.fresh()
                for what in ("file", "text", "text"):
                    self.send(what, "gap=3s", waits)
                moments = self.page_moments()
                self.assertEqual(len(moments), 3, moments)
                for a, b in zip(moments, moments[1:]):
                    self.assertGreaterEqual(b - a, 3.0 - CLOCKS, moments)

    def test_a_gap_tightened_between_runs_counts_from_the_last_send(self):
        # The tightened gap is far longer than a run takes to reach its send
        # on a slow machine, so the second run must wait for it.
        self.send("text", "gap=3s", "adaptive")
        events = self.send("text", "gap=30s", "adaptive", wait=45)
        moments = self.page_moments()
        self.assertGreaterEqual(moments[1] - moments[0], 30.0 - CLOCKS, moments)
        self.assertTrue(any(e["event"] == "pace" for e in events), events)
        # Without a wait the same send ends paced, counted from the last send.
        self.send("text", "gap=3s", "adaptive")
        res, events = self.run_status("--phone", ASHA, "--message", "held",
                                      extra_env={"QUILLOMAT_PACE": "gap=1h", "QUILLOMAT_PACE_WAIT": "0"})
        self.assertEqual((events[-1]["outcome"], events[-1]["retry"]), ("paced", "safe"), res.stdout + res.stderr)
        self.assertLessEqual(events[-1]["retry_after"], 3600)
        self.assertGreater(events[-1]["retry_after"], 3600 - (time.time() - moments[-1]) - 60)

    def test_page_check_stars_the_entries_a_locator_file_replaces(self):
        table = {"canvas_xpath": "//canvas", "chat_header_xpath": "//div[@id='main']//header",
                 "msg_xpath": "//footer//div[@contenteditable='true']", "search_xpath": "//input[@type='text']",
                 "content_css": "img"}
        path = os.path.join(self.scratch, "locators.json")
        with open(path, "w") as f:
            json.dump(table, f)
        res, events = self.run_status("--check-page", "--phone", ASHA, extra_env={"QUILLOMAT_LOCATORS": path})
        starred = re.findall(r"(?m)^(\w+)\*\s", res.stdout)
        self.assertEqual(sorted(starred), sorted(table), res.stdout)
        self.assertIn("(* from the locator file %s)" % path, res.stdout)


class LinkPageTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.stream = os.path.join(self.new_storage_dir(), "status.jsonl")

    def link(self, **config):
        kill_browsers(self.storage_dir, under=True)
        self.sandbox.reset()
        self.sandbox.config(**config)
        self.user_id = fresh_user_id()
        run = self.start_tool("--user-id", self.user_id, "--link-phone", "98765 43210", "--status-file", self.stream)
        return run

    def events(self, name):
        with open(self.stream, encoding="utf-8") as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e["event"] == name]

    def test_a_refusal_with_the_typographic_apostrophe_is_a_refusal(self):
        res = self.link(refused_link_numbers=["919876543210"], link_refusal="couldnt").wait(120)
        result = self.events("result")[-1]
        self.assertEqual((result["outcome"], result["retry"]), ("phone_refused", "pointless"), res.stdout + res.stderr)
        self.assertIn("Couldn\u2019t link device", result["error"])  # the page's own words

    def test_a_code_drawn_in_eight_boxes_is_read_whole(self):
        run = self.link(link_code="boxes")
        deadline = time.monotonic() + 60 * PATIENCE
        code = None
        while time.monotonic() < deadline and run.proc.poll() is None and not code:
            code = next((e["code"] for e in self.sandbox.log() if e.get("event") == "link-code"), None)
            time.sleep(0.2)
        self.assertIsNotNone(code, run.stdout())
        shown = None
        code_file = self.path("pairing_code_%s.txt" % self.user_id)
        while time.monotonic() < deadline and run.proc.poll() is None and not shown:
            if os.path.exists(code_file):
                with open(code_file, encoding="ascii") as f:
                    shown = f.read().strip()
            time.sleep(0.2)
        self.assertEqual(shown, code[:4] + "-" + code[4:], run.stdout())
        self.sandbox.link(code)
        res = run.wait(60)
        self.assertEqual(self.events("result")[-1]["outcome"], "initialized", res.stdout + res.stderr)


if __name__ == "__main__":
    unittest.main()
