"""What the chats received (--inbox, --inbox-ack): three chats, two written
to with keys and one unread chat never written to, twelve incoming messages
among them (replies quoting keyed messages, a photo with a caption, a voice
note); each handed over until acknowledged, nothing lost to a run killed
mid-read or to a message that arrives while a run reads; both page
shapes."""

import json
import os
import shutil
import subprocess
import sys
import unittest

from harness import REPO, SharedSessionCase, tool_binary, tool_env


class InboxTest(SharedSessionCase):
    WAITS = "adaptive"
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.stream = os.path.join(self.scratch, "status.jsonl")
        self.last_cursor = None

    def tearDown(self):
        # The session's store outlives the test: what it handed over is
        # taken at its end, so each test counts only its own messages.
        try:
            if self.last_cursor:
                self.ack(self.last_cursor)
        finally:
            super().tearDown()

    def events(self, name):
        with open(self.stream) as f:
            return [e for e in map(json.loads, f) if e["event"] == name]

    def setup_chats(self, area, shapes="primary"):
        """Two chats written to with keys, and a contact that only wrote:
        (written, other, unread name, the messages' config)."""
        # No two share a run of ten digits, which the search would match.
        written, other, unread = ("1%s%s" % (area, str(i) * 7) for i in range(1, 4))
        name = "Ravi %s" % area
        contacts = [{"name": "Asha %s" % area, "phone": written}, {"name": "Meera %s" % area, "phone": other},
                    {"name": name, "phone": unread}]
        self.reset_sandbox(contacts=contacts, shapes=shapes)
        path = os.path.join(self.scratch, "send.jsonl")
        with open(path, "w") as f:
            for key, chat, text in [("o-%s" % area, written, "Order %s shipped" % area),
                                    ("c-%s" % area, written, "Your code is %s11" % area),
                                    ("r-%s" % area, other, "Reminder: Tuesday 10:00")]:
                f.write(json.dumps({"phone": chat, "message": text, "key": key}) + "\n")
        res = self.run_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertEqual(self.events("result")[-1]["counts"], {"sent": 3})
        return written, other, name, unread

    def twelve(self, area, written, other, unread):
        """The twelve messages, each with what its event must say."""
        return [
            {"chat": written, "text": "Thanks!", "time": "10:01"},
            {"chat": written, "text": "Got it", "quote": "Order %s shipped" % area, "time": "10:02"},
            {"chat": written, "text": "wrong number", "quote": "Your code is %s11" % area, "time": "10:03"},
            {"chat": written, "text": "the parcel", "media": "image", "time": "10:04"},
            {"chat": written, "text": "STOP", "time": "10:05"},
            {"chat": other, "text": "yes, Tuesday", "quote": "Reminder: Tuesday 10:00", "time": "10:06"},
            {"chat": other, "media": "voice", "time": "10:07"},
            {"chat": other, "text": "see you", "time": "10:08"},
            {"chat": other, "text": "see you", "time": "10:08"},  # the same twice: two messages
            {"chat": unread, "text": "Hello?", "time": "10:09"},
            {"chat": unread, "text": "who is this", "time": "10:10"},
            {"chat": unread, "text": "the form", "media": "document", "time": "10:11"},
        ]

    def inbox(self, *args, env=None):
        res = self.run_tool("--user-id", self.user_id, "--inbox", "--status-file", self.stream, *args,
                            extra_env=env)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        result = self.events("result")[-1]
        self.assertEqual(result["outcome"], "checked", res.stdout)
        incoming = self.events("incoming")
        self.assertEqual(result["counts"]["messages"], len(incoming))
        # One progress line per message, naming its id.
        lines = [l for l in res.stdout.splitlines() if l.startswith("Incoming message ")]
        self.assertEqual([l.split()[2] for l in lines], [e["id"] for e in incoming], res.stdout)
        self.last_cursor = result["cursor"]
        return result, incoming, res

    def ack(self, cursor):
        res = self.run_tool("--user-id", self.user_id, "--inbox-ack", cursor, "--status-file", self.stream)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        result = self.events("result")[-1]
        self.assertEqual(result["outcome"], "checked")
        # No browser for an acknowledgement.
        self.assertEqual(self.events("browser"), [])
        return result["counts"]["taken"]

    @staticmethod
    def shown(events):
        """What the events say, without their ids, in a comparable form."""
        return sorted((e["chat"], e["chat_kind"], e["text"], e.get("media"), e["time"], e["reply_to"]) for e in events)

    def expected(self, area, messages, written, other, name, unread):
        keys = {"Order %s shipped" % area: "o-%s" % area, "Your code is %s11" % area: "c-%s" % area,
                "Reminder: Tuesday 10:00": "r-%s" % area}
        out = []
        for m in messages:
            chat, kind = (name, "name") if m["chat"] == unread else (m["chat"], "number")
            out.append((chat, kind, m.get("text", ""), m.get("media"), m["time"], keys.get(m.get("quote"))))
        return sorted(out)

    def test_each_message_once_until_acknowledged(self):
        area = "431"
        written, other, name, unread = self.setup_chats(area)
        messages = self.twelve(area, written, other, unread)
        self.sandbox.config(incoming=messages)
        want = self.expected(area, messages, written, other, name, unread)
        sent = len(self.sandbox.received())

        first, got, res = self.inbox()
        self.assertEqual(self.shown(got), want, res.stdout)
        ids = [e["id"] for e in got]
        self.assertEqual(len(set(ids)), 12, ids)
        self.assertEqual(first["counts"], {"messages": 12, "replies": 3, "chats": first["counts"]["chats"]})
        # Opening the unread chat read it on the page: its badge went.
        self.assertTrue(any(e.get("event") == "incoming-read" and e.get("chat") == unread for e in self.sandbox.log()))
        # Nothing is sent by reading.
        self.assertEqual(len(self.sandbox.received()), sent)

        with self.subTest("not acknowledged: the same twelve again"):
            second, again, _ = self.inbox()
            self.assertEqual(sorted(e["id"] for e in again), sorted(ids))
            self.assertNotEqual(second["cursor"], first["cursor"])

        with self.subTest("acknowledged, then one new message: only that one"):
            self.assertEqual(self.ack(second["cursor"]), 12)
            self.sandbox.config(incoming=messages + [{"chat": unread, "text": "hello again", "time": "10:20"}])
            third, new, res = self.inbox()
            self.assertEqual(self.shown(new), [(name, "name", "hello again", None, "10:20", None)], res.stdout)
            # An older cursor acknowledged late takes nothing more.
            self.assertEqual(self.ack(first["cursor"]), 0)
            self.assertEqual(self.ack(third["cursor"]), 1)
            _, none, _ = self.inbox()
            self.assertEqual(none, [])

        with self.subTest("a cursor no run gave out"):
            res = self.run_tool("--user-id", self.user_id, "--inbox-ack", "inbox-999999", "--status-file",
                                self.stream)
            self.assertEqual(res.status, 2, res.stdout + res.stderr)
            self.assertIn("no inbox run of this session gave the cursor inbox-999999", res.stderr)

    def test_alternative_page_shapes(self):
        area = "432"
        written, other, name, unread = self.setup_chats(area, shapes="alt")
        messages = self.twelve(area, written, other, unread)
        self.sandbox.config(incoming=messages)
        _, got, res = self.inbox()
        self.assertEqual(self.shown(got), self.expected(area, messages, written, other, name, unread), res.stdout)
        # The markup carries no ids: digests, the same in the next run, and
        # the two equal messages told apart.
        ids = [e["id"] for e in got]
        self.assertTrue(all(i.startswith("d-") for i in ids), ids)
        self.assertEqual(len(set(ids)), 12)
        _, again, _ = self.inbox()
        self.assertEqual(sorted(e["id"] for e in again), sorted(ids))

    def test_a_run_killed_mid_read_loses_nothing(self):
        area = "433"
        written, other, name, unread = self.setup_chats(area)
        messages = self.twelve(area, written, other, unread)
        self.sandbox.config(incoming=messages)
        run = self.start_tool("--user-id", self.user_id, "--inbox", "--status-file", self.stream)
        self.assertTrue(run.wait_for_output("Incoming message "), run.stdout())
        run.kill()
        _, got, res = self.inbox()
        self.assertEqual(self.shown(got), self.expected(area, messages, written, other, name, unread), res.stdout)

    def test_a_message_arriving_during_the_read_is_in_this_run_or_the_next(self):
        area = "434"
        written, other, name, unread = self.setup_chats(area)
        messages = self.twelve(area, written, other, unread)
        # One arrives in the first chat read a moment after it opens, one in
        # the unread chat while the first is read.
        late = [{"chat": written, "text": "late one", "time": "10:30", "arrive_ms": 150},
                {"chat": unread, "text": "late two", "time": "10:31", "arrive_ms": 100, "arrive_on": written}]
        self.sandbox.config(incoming=messages + late)
        first, got, _ = self.inbox()
        self.assertEqual(self.ack(first["cursor"]), len(got))
        _, rest, res = self.inbox()
        both = got + rest
        self.assertEqual(self.shown(both), self.expected(area, messages + late, written, other, name, unread),
                         res.stdout)
        print("\narrived during the read: %d in the run, %d in the next" % (
            sum(e["text"].startswith("late") for e in got), sum(e["text"].startswith("late") for e in rest)))

    def test_jobs_lines_read_and_acknowledge(self):
        area = "435"
        written, other, name, unread = self.setup_chats(area)
        self.sandbox.config(incoming=[{"chat": unread, "text": "via jobs", "time": "11:00"}])
        path = os.path.join(self.scratch, "inbox.jsonl")
        with open(path, "w") as f:
            f.write(json.dumps({"inbox": True}) + "\n")
            f.write(json.dumps({"inbox_ack": "inbox-1", "key": "x"}) + "\n")
        res = self.run_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        jobs = self.events("job")
        self.assertEqual(jobs[0]["outcome"], "checked", jobs[0])
        self.assertEqual([(e["chat"], e["text"]) for e in jobs[0]["incoming"]], [(name, "via jobs")])
        self.assertEqual(jobs[1]["outcome"], "usage_error")
        self.assertIn("no other fields", jobs[1]["error"])
        with open(path, "w") as f:
            f.write(json.dumps({"inbox_ack": jobs[0]["cursor"]}) + "\n")
            f.write(json.dumps({"inbox": True}) + "\n")
        res = self.run_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        jobs = self.events("job")
        self.assertEqual(jobs[0]["counts"], {"taken": 1})
        self.assertEqual(jobs[1]["counts"]["messages"], 0)

    def test_example_hosts_print_then_acknowledge(self):
        area = "436"
        written, other, name, unread = self.setup_chats(area)
        self.sandbox.config(incoming=[{"chat": written, "text": "Got it", "quote": "Order %s shipped" % area,
                                       "time": "12:00"},
                                      {"chat": unread, "text": "photo", "media": "image", "time": "12:01"}])
        hosts = [[sys.executable, str(REPO / "examples" / "host.py")],
                 [shutil.which("php") or "php", str(REPO / "examples" / "host.php")]]

        def host(cmd):
            done = subprocess.run(cmd + ["--tool", tool_binary(), "--user-id", self.user_id, "--inbox"],
                                  env=tool_env(self.storage_dir, self.sandbox.port), cwd=self.scratch,
                                  capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return done.stdout

        out = host(hosts[0])
        self.assertIn("from %s at 12:00: Got it (reply to o-%s)" % (written, area), out)
        self.assertIn("from %s at 12:01: [image] photo" % name, out)
        self.assertIn("acknowledged 2 of 2", out)
        # Acknowledged: the other host finds nothing, then only what is new.
        self.assertIn("acknowledged 0 of 0", host(hosts[1]))
        self.sandbox.config(incoming=[{"chat": unread, "text": "one more", "time": "12:05"}])
        out = host(hosts[1])
        self.assertIn("from %s at 12:05: one more" % name, out)
        self.assertIn("acknowledged 1 of 1", out)


if __name__ == "__main__":
    unittest.main()
