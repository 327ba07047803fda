"""Many sends in adaptive wait mode on a page that answers late: the result
list filters, chats open and composers appear after random delays, and the
list shows other contacts while it has not filtered. Texts and files to
five contacts through the search and to two numbers that are no contacts
through the chat address; every message must arrive exactly once, in its
chat, with nothing glued to it. Used by one test file per page shape."""

import collections
import hashlib
import json
import os
import random
import statistics
import sys
import time

from harness import SharedSessionCase

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210"},
    {"name": "Bilal Khan", "phone": "447911123456"},
    {"name": "Chen Wei", "phone": "14155550123"},
    {"name": "Dara Ortiz", "phone": "5511987650000"},
    {"name": "Emeka Obi", "phone": "2348031234567"},
]
STRANGERS = ["447700900123", "12025550199"]
SENDS = 100
JITTER_MS = 1500


class JitterTour(SharedSessionCase):
    shapes = None  # set by the test file

    def test_every_message_once_in_its_chat(self):
        seed = int(os.environ.get("QUILLOMAT_JITTER_SEED") or random.randrange(1, 1 << 30))
        print("\njitter tour (%s shapes): seed %d" % (self.shapes, seed), file=sys.stderr, flush=True)
        rnd = random.Random(seed)
        # Quick status marks: the late page is under test, not the wait for
        # the mark, and a hundred sends would each pay for it.
        self.reset_sandbox(contacts=CONTACTS, shapes=self.shapes, jitter_ms=JITTER_MS, jitter_seed=seed,
                           status_delay_ms=50)
        expected, pauses = [], collections.defaultdict(list)
        counts = collections.Counter()
        started = time.monotonic()
        for i in range(SENDS):
            stranger = i % 7 in (3, 6)
            phone = rnd.choice(STRANGERS) if stranger else rnd.choice(CONTACTS)["phone"]
            text = "tour %s %d to %s" % (self.shapes, i, phone)
            args = ["--user-id", self.user_id, "--phone", phone]
            if i % 3 == 2:
                path = os.path.join(self.scratch, "tour-%d.bin" % i)
                data = rnd.randbytes(2048 + i)
                with open(path, "wb") as f:
                    f.write(data)
                caption = text if i % 2 else ""
                args += ["--file", path] + (["--message", caption] if caption else [])
                expected.append({"kind": "file", "chat": phone, "name": os.path.basename(path),
                                 "sha256": hashlib.sha256(data).hexdigest(), "caption": caption})
                counts["file"] += 1
            else:
                args += ["--message", text]
                expected.append({"kind": "text", "chat": phone, "text": text})
                counts["text"] += 1
            if stranger:
                # The chat address, not the search: no tab of the client.
                self.show_no_client_tab()
                counts["by address"] += 1
            status = os.path.join(self.scratch, "status-%d.jsonl" % i)
            res = self.run_tool(*args, "--status-file", status, extra_env={"QUILLOMAT_WAITS": "adaptive"},
                                timeout=120)
            with open(status, encoding="utf-8") as f:
                events = [json.loads(line) for line in f]
            self.assertEqual((res.status, events[-1]["outcome"]), (0, "sent"), "send %d:\n%s" % (i, res.stdout))
            self.assertEqual(events[0]["waits"], "adaptive")
            for e in events:
                if e["event"] == "wait":
                    pauses[e["pause"]].append(e["seconds"])
            counts["fell back to the address"] += "falling back to reload" in res.stdout
        took = time.monotonic() - started
        got = self.sandbox.wait_received(len(expected), timeout=30)
        view = lambda r: {k: r.get(k) for k in ("kind", "chat", "text", "name", "sha256", "caption") if k in r}
        received = [view(r) for r in got]
        for item in received:
            if item["kind"] == "file":
                item.pop("text", None)
        key = lambda r: json.dumps(r, sort_keys=True)
        self.assertEqual(sorted(map(key, received)), sorted(map(key, expected)))
        print("jitter tour (%s shapes): seed %d, %d sends in %.0f s: %s" % (
            self.shapes, seed, len(expected), took, dict(counts)), file=sys.stderr)
        for name, secs in sorted(pauses.items()):
            print("  wait %-20s n %3d  median %.3f s  max %.3f s" % (
                name, len(secs), statistics.median(secs), max(secs)), file=sys.stderr)
