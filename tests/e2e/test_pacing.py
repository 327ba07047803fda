"""The host's pace limits (QUILLOMAT_PACE): a least gap between sends and a
cap per hour, kept across runs of one session and under runs at once. A
send that would break them waits (QUILLOMAT_PACE_WAIT) or ends `paced` with
the seconds until it may go; nothing is sent then."""

import json
import math
import os
import time
import unittest

from harness import SharedSessionCase

ASHA = "919876543210"
BILAL = "447911123456"
CONTACTS = [
    {"name": "Asha Rao", "phone": ASHA, "time": "10:45"},
    {"name": "Bilal Khan", "phone": BILAL, "time": "09:12"},
]
# A gap far longer than a run takes, even on a slow or busy machine: a send
# that follows another must find it still on, or the test would not show the
# wait it is about.
GAP = 60
PACE = "gap=%ds,hour=3" % GAP
# The page's own send follows the admission by the typing, which varies a
# little from send to send.
TYPING_SLACK = 0.25


class PacingTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.forget_sends()
        self.streams = 0

    def start_send(self, text, wait=0, pace=PACE, phone=ASHA):
        self.streams += 1
        stream = os.path.join(self.scratch, "status-%d.jsonl" % self.streams)
        run = self.start_tool("--user-id", self.user_id, "--phone", phone, "--message", text, "--status-file", stream,
                              extra_env={"QUILLOMAT_WAITS": "adaptive", "QUILLOMAT_PACE": pace,
                                         "QUILLOMAT_PACE_WAIT": str(wait)})
        return run, stream

    def finish(self, started):
        run, stream = started
        res = run.wait(180)
        with open(stream) as f:
            events = [json.loads(line) for line in f]
        return res, events

    def send(self, text, **kw):
        begun = time.time()
        res, events = self.finish(self.start_send(text, **kw))
        return res, events, begun, time.time()

    def receipts(self):
        """(time, text) of each text the page sent, in order."""
        return [(e["t"], e["text"]) for e in self.sandbox.log() if e.get("kind") == "text"]

    def assert_gaps(self, times, least=GAP):
        for a, b in zip(times, times[1:]):
            self.assertGreaterEqual(b - a, least - TYPING_SLACK, times)

    def pace_waits(self, events):
        """The `pace` events' waits, in seconds; each within the gap."""
        waits = [e["waited_ms"] / 1000 for e in events if e["event"] == "pace"]
        for w in waits:
            self.assertGreater(w, 0, events)
            self.assertLessEqual(w, GAP, events)
        return waits

    def sends_at(self):
        """The times (s) the pace log counts the session's sends from."""
        with open(self.path("whatsapp_send_pace_%s.json" % self.user_id)) as f:
            return sorted(e["at"] / 1000 for e in json.load(f)["sends"])

    def forget_sends(self):
        for name in os.listdir(self.storage_dir):
            if name.startswith("whatsapp_send_pace"):
                os.remove(self.path(name))

    def test_five_in_a_row_three_wait_their_gap_the_rest_are_paced_for_the_hour(self):
        outcomes, waited, paced, since = [], [], [], []
        at = []
        for n in range(1, 6):
            res, events, begun, ended = self.send("paced %d" % n, wait=2 * GAP)
            result = events[-1]
            self.assertEqual(res.status, 0, res.stdout + res.stderr)
            outcomes.append(result["outcome"])
            waits = self.pace_waits(events)
            waited.append(len(waits) == 1)
            if result["outcome"] == "paced":
                paced.append((result, begun, ended, res))
            elif at:
                # From the tool's own records: how long after the last send
                # this one asked, and that a wait ended with the gap.
                now = self.sends_at()[-1]
                since.append(round(now - sum(waits) - at[-1], 1))
                if waits:
                    self.assertLessEqual(now - at[-1], GAP + 5, (now, at))
                at.append(now)
            else:
                at.append(self.sends_at()[-1])
        self.assertEqual(outcomes, ["sent", "sent", "sent", "paced", "paced"])
        # A send that asks within the gap waits; `since` shows when they asked.
        self.assertEqual(waited, [False, True, True, False, False], "asked %s s after the last send" % since)
        got = self.receipts()
        self.assertEqual([t for _, t in got], ["paced 1", "paced 2", "paced 3"])
        self.assert_gaps([t for t, _ in got])
        first = got[0][0]
        for result, begun, ended, res in paced:
            self.assertEqual(result["retry"], "safe")
            self.assertNotIn("Text Sent.", res.stdout)
            # Until the first send leaves the hour's window.
            self.assertGreaterEqual(result["retry_after"], math.floor(3600 - (ended - first)) - 1, result)
            self.assertLessEqual(result["retry_after"], math.ceil(3600 - (begun - first)) + 1, result)
            self.assertIn("allow the next send in %d s" % result["retry_after"], result["error"])

    def test_without_a_wait_the_gap_ends_the_send_paced_and_its_retry_after_is_right(self):
        res, events, _, _ = self.send("gap 1")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        res, events, begun, ended = self.send("gap 2")
        result = events[-1]
        self.assertEqual((result["outcome"], result["retry"]), ("paced", "safe"), res.stdout + res.stderr)
        first = self.receipts()[0][0]
        self.assertGreaterEqual(result["retry_after"], max(1, math.floor(GAP - (ended - first))) - 1)
        self.assertLessEqual(result["retry_after"], GAP)
        self.assertEqual([t for _, t in self.receipts()], ["gap 1"])
        # Once that long has passed, the send goes.
        time.sleep(result["retry_after"])
        res, events, _, _ = self.send("gap 2")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        self.assert_gaps([t for t, _ in self.receipts()])

    def test_two_runs_at_once_keep_the_gap(self):
        for pair in range(2):
            if pair:
                self.forget_sends()  # each pair starts afresh
            before = len(self.receipts())
            runs = [self.start_send("at once %s%d" % (who, pair), wait=2 * GAP, pace="gap=%ds" % GAP, phone=phone)
                    for who, phone in (("a", ASHA), ("b", BILAL))]
            waits = []
            for started in runs:
                res, events = self.finish(started)
                self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
                waits += self.pace_waits(events)
            # The lock lets them in one after the other; the later one waits the rest of the gap.
            self.assertEqual(len(waits), 1)
            got = self.receipts()[before:]
            self.assertEqual(len(got), 2)
            self.assert_gaps([t for t, _ in got])

    def test_a_malformed_pace_is_refused_naming_it(self):
        for pace in ("gap=5x", "hourly=3"):
            with self.subTest(pace):
                res, events, _, _ = self.send("never", pace=pace)
                result = events[-1]
                self.assertEqual((result["outcome"], result["step"]), ("failed", "settings"), res.stdout + res.stderr)
                self.assertIn('QUILLOMAT_PACE is "%s"' % pace, result["error"])
                self.assertEqual(self.receipts(), [])

    def test_a_damaged_pace_log_refuses_the_send_and_is_left_as_it_is(self):
        log = self.path("whatsapp_send_pace_%s.json" % self.user_id)
        for text, says in (('{"sends":[{"at":1,"new":"yes"}]}', 'field sends[0]: "new" is not true or false'),
                           ('{"sends":[{"at":1}],"next_after":-9223372036854775808}', '"next_after" is out of range'),
                           ("[" * 100000 + "]" * 100000, "nested deeper than 32")):
            with self.subTest(says):
                with open(log, "w") as f:
                    f.write(text)
                res, events, _, _ = self.send("never")
                result = events[-1]
                self.assertEqual((result["outcome"], result["retry"], result["step"]), ("failed", "pointless", "settings"),
                                 res.stdout + res.stderr)
                self.assertIn("the pace log %s is damaged" % log, result["error"])
                self.assertIn(says, result["error"])
                self.assertFalse(any(e["event"] == "browser" for e in events), events)
                with open(log) as f:
                    self.assertEqual(f.read(), text)
        self.assertEqual(self.receipts(), [])

    def test_the_pace_log_is_private_keeps_no_number_and_takes_over_the_earlier_form(self):
        log = self.path("whatsapp_send_pace_%s.json" % self.user_id)
        earlier = int(time.time() * 1000) - 1000
        with open(log, "w") as f:
            json.dump({"sends": [{"at": earlier, "new": True}], "next_after": earlier + 1000, "chats": [BILAL]}, f)
        os.chmod(log, 0o644)
        res, events, _, _ = self.send("after the earlier form", wait=30, pace="gap=1s")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        with open(log) as f:
            text = f.read()
        self.assertNotIn(ASHA, text)
        self.assertNotIn(BILAL, text)
        self.assertEqual(len(json.loads(text)["chats"]), 2)
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)
        os.remove(log)
        old_mask = os.umask(0o022)
        try:
            res, events, _, _ = self.send("a new log", wait=30, pace="gap=1s")
        finally:
            os.umask(old_mask)
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
