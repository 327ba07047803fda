"""What became of keyed messages (--delivery-of): levels that the sandbox
moves per chat, asked for by key in one run, again after the browser was
closed and launched anew; keys the journal lacks and messages the chat no
longer shows; both page shapes."""

import json
import os
import time
import unittest

from harness import SharedSessionCase

ADAPTIVE = {"QUILLOMAT_WAITS": "adaptive"}
SAME_TEXT = "the same words twice"


def chats_of(area):
    """Three contacts of their own for a test: the page keeps what was sent
    to a chat across the sandbox's resets, and a chat's failed message is
    counted among all it was sent. Per chat: read at once; delivered, its
    first message failed; never beyond one tick."""
    # No two share a run of ten digits, which the search would match.
    read, mixed, sent_only = ("1%s%s" % (area, str(i) * 7) for i in range(1, 4))
    contacts = [{"name": "Read %s" % area, "phone": read}, {"name": "Mixed %s" % area, "phone": mixed},
                {"name": "Sent %s" % area, "phone": sent_only}]
    levels = {
        read: {"delivered_ms": 0, "read_ms": 0},
        mixed: {"delivered_ms": 0, "read_ms": None, "fail": [1]},
        sent_only: {"delivered_ms": None, "read_ms": None},
    }
    return (read, mixed, sent_only), contacts, levels


class DeliveryOfTest(SharedSessionCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.stream = os.path.join(self.scratch, "status.jsonl")

    def configure(self, area, shapes="primary"):
        chats, contacts, self.levels = chats_of(area)
        self.reset_sandbox(contacts=contacts, levels=self.levels, keep_sent=True, shapes=shapes)
        return chats

    def level_for(self, chat, nth):
        """The level the sandbox gives the chat's nth outgoing message (from
        1) once its delays have passed."""
        rule = self.levels[chat]
        if nth in rule.get("fail", []):
            return "failed"
        if rule["read_ms"] is not None:
            return "read"
        return "delivered" if rule["delivered_ms"] is not None else "sent"

    def events(self, name):
        with open(self.stream) as f:
            return [e for e in map(json.loads, f) if e["event"] == name]

    def send_all(self, messages):
        """Sends [(key, chat, text)] in one jobs run; returns {key: level}
        as the sandbox will hold it."""
        path = os.path.join(self.scratch, "jobs.jsonl")
        with open(path, "w") as f:
            for key, chat, text in messages:
                f.write(json.dumps({"phone": chat, "message": text, "key": key}) + "\n")
        res = self.run_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream,
                            extra_env=ADAPTIVE, timeout=600)
        self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
        self.assertEqual(self.events("result")[-1]["counts"], {"sent": len(messages)})
        expected, count = {}, {}
        for key, chat, _ in messages:
            count[chat] = count.get(chat, 0) + 1
            expected[key] = self.level_for(chat, count[chat])
        return expected

    def ask(self, *keys):
        """One --delivery-of run for `keys`: (result, {key: delivery event},
        seconds)."""
        args = ["--user-id", self.user_id, "--status-file", self.stream]
        for key in keys:
            args += ["--delivery-of", key]
        started = time.monotonic()
        res = self.run_tool(*args, extra_env=ADAPTIVE)
        took = time.monotonic() - started
        self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
        self.assertEqual(self.events("result")[-1]["outcome"], "checked", res.stdout)
        delivery = self.events("delivery")
        # One event per key; keys of one chat come together.
        self.assertEqual(sorted(e["key"] for e in delivery), sorted(keys), res.stdout)
        return res, {e["key"]: e for e in delivery}, took

    def assert_levels(self, expected):
        received = len(self.sandbox.received())
        _, got, took = self.ask(*expected)
        self.assertEqual({k: e["level"] for k, e in got.items()}, expected)
        self.assertFalse([e for e in got.values() if "reason" in e])
        # Nothing is sent by asking.
        self.assertEqual(len(self.sandbox.received()), received)
        return took

    def test_thirty_keys_over_three_chats_before_and_after_a_relaunch(self):
        chats = self.configure("201")
        messages = []
        for n in range(1, 31):
            chat = chats[(n - 1) % 3]
            # Twice the same text to the mixed chat: its first message
            # fails, the later one is delivered.
            text = SAME_TEXT if n in (2, 14) else "delivery check %d" % n
            messages.append(("d-%d" % n, chat, text))
        expected = self.send_all(messages)
        self.assertEqual(expected["d-2"], "failed")
        self.assertEqual(expected["d-14"], "delivered")
        self.assertEqual(set(expected.values()), {"read", "delivered", "sent", "failed"})

        took = self.assert_levels(expected)
        print("\n30 keys over 3 chats: %.2f s" % took)

        # The browser closed and launched anew: the page shows the chats'
        # history again from its own storage.
        res = self.run_tool("--user-id", self.user_id, "--close")
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assert_levels(expected)

        # One key alone, warm.
        _, got, took = self.ask("d-14")
        self.assertEqual(got["d-14"]["level"], "delivered")
        print("one key: %.2f s" % took)

    def test_unknown_keys_and_messages_no_longer_shown(self):
        read, _, sent_only = self.configure("202")
        expected = self.send_all([("u-1", read, "still here"), ("u-2", sent_only, "cleared later")])

        with self.subTest("a key the journal lacks needs no browser"):
            res, got, _ = self.ask("no-such-key")
            self.assertEqual(got["no-such-key"]["level"], "unknown_key")
            self.assertEqual(self.events("browser"), [], res.stdout)

        with self.subTest("a chat cleared of its messages"):
            received = len(self.sandbox.received())
            self.sandbox.config(cleared_chats=[sent_only])
            _, got, _ = self.ask("u-2", "no-such-key", "u-1")
            self.assertEqual(got["u-2"]["level"], "unknown")
            self.assertIn("shows no outgoing message with the key's text", got["u-2"]["reason"])
            self.assertEqual(got["no-such-key"]["level"], "unknown_key")
            self.assertEqual(got["u-1"]["level"], expected["u-1"])
            self.assertEqual(len(self.sandbox.received()), received)

    def test_a_jobs_file_asks_for_levels_too(self):
        read, mixed, _ = self.configure("204")
        expected = self.send_all([("j-1", mixed, "jobs first"), ("j-2", read, "jobs second")])
        path = os.path.join(self.scratch, "ask.jsonl")
        with open(path, "w") as f:
            f.write(json.dumps({"delivery_of": ["j-2", "nope", "j-1"]}) + "\n")
            f.write(json.dumps({"delivery_of": "j-1", "key": "x"}) + "\n")
        res = self.run_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream,
                            extra_env=ADAPTIVE)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        jobs = self.events("job")
        self.assertEqual(jobs[0]["outcome"], "checked", jobs[0])
        self.assertEqual({l["key"]: l["level"] for l in jobs[0]["levels"]},
                         {"j-1": expected["j-1"], "j-2": expected["j-2"], "nope": "unknown_key"})
        self.assertEqual(jobs[1]["outcome"], "usage_error")
        self.assertIn("no other fields", jobs[1]["error"])
        self.assertEqual(self.events("result")[-1]["counts"], {"checked": 1, "usage_error": 1})

    def test_a_single_send_reports_the_failed_mark_when_its_wait_ends(self):
        _, mixed, _ = self.configure("205")
        res = self.run_tool("--user-id", self.user_id, "--phone", mixed, "--message", "will fail",
                            "--idempotency-key", "f-1", "--status-file", self.stream, extra_env=ADAPTIVE)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertEqual([e["level"] for e in self.events("delivery")], ["failed"])
        # The mark ended the wait: no fallback after it.
        self.assertIn("Message delivery confirmed in", res.stdout)
        _, got, _ = self.ask("f-1")
        self.assertEqual(got["f-1"]["level"], "failed")

    def test_alternative_page_shapes(self):
        read, mixed, sent_only = self.configure("203", shapes="alt")
        expected = self.send_all([("a-1", mixed, SAME_TEXT), ("a-2", read, "alt read"),
                                  ("a-3", mixed, SAME_TEXT), ("a-4", sent_only, "alt sent")])
        self.assertEqual(expected, {"a-1": "failed", "a-2": "read", "a-3": "delivered", "a-4": "sent"})
        self.assert_levels(expected)


if __name__ == "__main__":
    unittest.main()
