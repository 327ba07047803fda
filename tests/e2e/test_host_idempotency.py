"""The host protocol through the real binary on the sandbox: idempotency
keys across killed runs and retries, the delivery levels and adaptive waits
the status stream reports, and the example host in examples/."""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

from harness import PATIENCE, REPO, driver_of, fresh_user_id, journal_entries, kill_browsers, tool_binary, tool_env
from test_host_protocol import ASHA, CONFIRMED, HostCase

# The chat's earlier messages show this long after it opens, as a client
# shows them that loads them from its own storage: a retry that looked
# before they are there would find nothing and send again.
LATE_HISTORY_MS = 2000


class IdempotencyTest(HostCase):

    # ------------------------------------------------------------ idempotency

    def journal_state(self, key):
        return journal_entries(self.journal)[key]["state"]

    def texts(self):
        return [r["text"] for r in self.sandbox.received() if r["kind"] == "text"]

    def kill_driver_when(self, run, ready, timeout=60):
        """Ends the run's ChromeDriver (SIGKILL) once `ready()` holds."""
        driver = driver_of(run)
        self.assertIsNotNone(driver, run.stdout())
        deadline = time.monotonic() + timeout * PATIENCE
        while not ready():
            self.assertLess(time.monotonic(), deadline, run.stdout())
            time.sleep(0.05)
        os.kill(driver, signal.SIGKILL)

    def stalls(self):
        return [e for e in self.sandbox.log() if e.get("event") == "stall"]

    def test_idempotency_key_across_retries_and_killed_runs(self):
        send = lambda key, text, **kw: self.run_status("--phone", ASHA, "--message", text,
                                                       "--idempotency-key", key, **kw)
        self.fresh(history_delay_ms=LATE_HISTORY_MS)
        with self.subTest("the same key twice sends once"):
            res, events = send("k-twice", "once only")
            self.assertEqual(events[-1]["outcome"], "sent")
            self.assertEqual(events[-3]["key"], "k-twice")
            self.assertEqual(self.journal_state("k-twice"), "sent")
            os.remove(self.marker)
            res, events = send("k-twice", "once only", timeout=30)
            self.assertEqual(res.stdout, "Process started...\nAlready sent (key k-twice); not sent again.\n")
            self.assert_events(events, ["start", "result"], "duplicate", "unsafe")
            with open(self.marker, "rb") as f:
                self.assertEqual(f.read(), b"success")
            self.assertEqual(self.texts(), ["once only"])

        with self.subTest("a key reused for another text"):
            res, events = send("k-twice", "another text", timeout=30)
            self.assertEqual((res.status, res.stdout), (2, "Process started...\n"))
            self.assertIn("error: argument --idempotency-key: the key k-twice was used for another message "
                          "(another text)\n", res.stderr)
            self.assert_events(events, ["start", "result"], "usage_error", "pointless", step="journal")
            self.assertEqual(self.texts(), ["once only"])

        with self.subTest("driver killed before the Enter, then a retry"):
            self.fresh(stall_on="composer-click", stall_ms=3000, history_delay_ms=LATE_HISTORY_MS)
            run, stream = self.start("--phone", ASHA, "--message", "not yet", "--idempotency-key", "k-early")
            self.kill_driver_when(run, self.stalls)
            res = run.wait(60)
            events = self.check_stream(stream.events(), res.status)
            self.assertEqual(events[-1]["outcome"], "unknown", res.stdout)
            self.assertEqual(self.journal_state("k-early"), "pending")
            self.sandbox.config(stall_on="")
            self.assertTrue(self.sandbox.wait_stall_over())
            self.assertEqual(self.texts(), [])
            res, events = send("k-early", "not yet")
            self.assertIn("Text Sent.\n", res.stdout)
            self.assertEqual(events[-1]["outcome"], "sent")
            self.assertEqual(self.texts(), ["not yet"])

        with self.subTest("a damaged journal"):
            with open(self.journal, "w") as f:
                f.write('{"format": 1, "entries": {')
            res, events = send("k-new", "whatever", timeout=30)
            self.assertEqual(res.status, 1)
            self.assertIn("is damaged", res.stderr)
            self.assert_events(events, ["start", "result"], "failed", "pointless", step="journal")
            with open(self.journal) as f:
                self.assertEqual(f.read(), '{"format": 1, "entries": {')
            os.remove(self.journal)

    def test_retry_where_the_chat_shows_its_history_late(self):
        """A retry looks into the chat only once its messages have shown
        and held still: not before (it would send twice), and not at all
        when they never show (it cannot tell, and sends nothing)."""
        send = lambda key, text, **kw: self.run_status("--phone", ASHA, "--message", text,
                                                       "--idempotency-key", key, **kw)
        for waits in ("fixed", "adaptive"):
            env = {"QUILLOMAT_WAITS": waits}
            # Texts of their own: the chat still shows the other mode's.
            key, text = "k-taken-" + waits, "taken " + waits
            with self.subTest("driver killed after the page took the text, then a retry", waits=waits):
                self.fresh(stall_on="after-send", stall_ms=3000, history_delay_ms=LATE_HISTORY_MS)
                run, stream = self.start("--phone", ASHA, "--message", text, "--idempotency-key", key,
                                         extra_env=env)
                self.kill_driver_when(run, lambda: self.stalls() and self.texts() == [text])
                res = run.wait(60)
                self.assertIn("the message's state is unknown and it was not sent again.", res.stdout)
                events = self.check_stream(stream.events(), 0)
                self.assertEqual(events[-1]["outcome"], "unknown")
                self.assertEqual(self.journal_state(key), "pending")
                self.sandbox.config(stall_on="")
                self.assertTrue(self.sandbox.wait_stall_over())
                res, events = send(key, text, extra_env=env)
                self.assertIn("Already sent (key %s); not sent again.\n" % key, res.stdout)
                self.assertNotIn("Pasting", res.stdout)
                self.assertEqual(events[-1]["outcome"], "duplicate")
                self.assertEqual(self.journal_state(key), "sent")
                self.assertEqual(self.texts(), [text])

            key, text = "k-unseen-" + waits, "unseen " + waits
            with self.subTest("a retry where the chat's messages never show: cannot tell", waits=waits):
                self.fresh(stall_on="composer-click", stall_ms=3000)
                run, stream = self.start("--phone", ASHA, "--message", text, "--idempotency-key", key,
                                         extra_env=env)
                self.kill_driver_when(run, self.stalls)
                run.wait(60)
                self.sandbox.config(stall_on="", history_delay_ms=120000)
                self.assertTrue(self.sandbox.wait_stall_over())
                res, events = send(key, text, extra_env=env)
                self.assertIn("Error: an earlier run with the key %s lost contact during the send, and the chat "
                              "does not show whether it went out; it was not sent again.\n" % key, res.stdout)
                self.assertNotIn("Pasting", res.stdout)
                self.assertEqual(events[-1]["outcome"], "unknown")
                self.assertEqual(self.journal_state(key), "pending")
                self.assertEqual(self.texts(), [])

    # ------------------------------------------------------------ delivery levels

    def test_delivery_level_is_what_the_mark_shows_when_the_wait_ends(self):
        cases = [
            # the mark's steps after the send, level reported
            ([["delivered", 700], ["read", 2500]], "delivered"),
            ([["read", 400]], "read"),
            ([], "pending"),  # never leaves the clock: the wait runs out
        ]
        for shapes in ("primary", "alt"):
            for progress, level in cases:
                if shapes == "alt" and level == "pending":
                    continue
                with self.subTest(shapes=shapes, progress=progress):
                    self.fresh(status_progress=progress, shapes=shapes)
                    res, events = self.run_status("--phone", ASHA, "--message", "marks")
                    delivery = [e for e in events if e["event"] == "delivery"]
                    self.assertEqual([e["level"] for e in delivery], [level], res.stdout)
                    self.assertEqual(bool(CONFIRMED.search(res.stdout)), level != "pending", res.stdout)
                    if progress:
                        # The tool's clock starts after the Enter and its
                        # sleep, the page's at the Enter, so the stream's
                        # figure is the one the line shows.
                        shown = re.search(r"(?m)^Message delivery confirmed in (\d+\.\d\d)s\.$", res.stdout)
                        self.assertAlmostEqual(delivery[0]["seconds"], float(shown.group(1)), delta=0.015)

    # ------------------------------------------------------------ adaptive waits

    def test_adaptive_waits_end_on_their_conditions(self):
        """On the sandbox as it normally answers, every adaptive pause ends
        on what it waits for: a `wait` event with held false is a condition
        that misreads the page, and costs its whole bound."""
        env = {"QUILLOMAT_WAITS": "adaptive"}
        seen = collections.defaultdict(list)

        def check(res, events):
            self.assertEqual(events[0]["waits"], "adaptive")
            waits = [e for e in events if e["event"] == "wait"]
            for e in waits:
                seen[e["pause"]].append(e["seconds"])
            self.assertTrue(waits, res.stdout)
            self.assertEqual([e for e in waits if not e["held"]], [], res.stdout)

        with self.subTest("text send"):
            self.fresh()
            res, events = self.run_status("--phone", ASHA, "--message", "adaptive text", extra_env=env)
            self.assertEqual(events[-1]["outcome"], "sent", res.stdout)
            check(res, events)

        with self.subTest("file send with caption"):
            self.fresh()
            doc = os.path.join(self.scratch, "adaptive.pdf")
            with open(doc, "wb") as f:
                f.write(b"%PDF-1.4 adaptive")
            res, events = self.run_status("--phone", ASHA, "--file", doc, "--message", "adaptive caption",
                                          extra_env=env)
            self.assertIn("File Dispatched and Sent.\n", res.stdout)
            check(res, events)

        with self.subTest("number check"):
            self.fresh()
            res, events = self.run_status("--phone", ASHA, extra_env=env)
            self.assertEqual((events[-1]["outcome"], events[-1].get("number")), ("initialized", "valid"), res.stdout)
            check(res, events)

        with self.subTest("init of a logged-out session"):
            storage, uid = self.new_storage_dir(), fresh_user_id()
            run, stream = self.start(user_id=uid, storage_dir=storage, extra_env=env)
            qr = os.path.join(storage, "QR_%s.jpg" % uid)
            try:
                # Scanned once the code is exported: the canvas settled, the
                # chats did not cut its pause short.
                deadline = time.monotonic() + 60 * PATIENCE
                while not os.path.exists(qr) and time.monotonic() < deadline and run.proc.poll() is None:
                    time.sleep(0.1)
                self.assertTrue(self.sandbox.scan(), run.stdout())
                res = run.wait(60)
            finally:
                kill_browsers(storage, under=True)
            events = self.check_stream(stream.events(), res.status)
            self.assertEqual(events[-1]["outcome"], "initialized", res.stdout)
            check(res, events)

        print("\nadaptive waits: " + ", ".join(
            "%s %d (max %.3f s)" % (name, len(secs), max(secs)) for name, secs in sorted(seen.items())),
            file=sys.stderr)
        # The sends and the check open their chats through the search; the
        # new session's browser loads the client's address and shows a code.
        # (stale_retry, caption_fallback, delivery_fallback follow a fault.)
        for name in ("typed_number", "search_enter", "row_click", "search_box_click", "composer_click",
                     "text_paste", "file_composer_click", "caption_paste", "send_button_check", "nothing_sent",
                     "chat_address", "canvas_settle"):
            self.assertIn(name, seen)

    # ------------------------------------------------------------ the example host

    def test_example_host(self):
        storage = self.new_storage_dir()
        uid = fresh_user_id()
        env = tool_env(storage, self.sandbox.port)
        host = subprocess.Popen([sys.executable, str(REPO / "examples" / "host.py"), "--tool", tool_binary(),
                                 "--user-id", uid, "--phone", ASHA, "--message", "Order 17 shipped",
                                 "--key", "order-17", "--batch", "2"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            qr = os.path.join(storage, "QR_%s.jpg" % uid)
            deadline = time.monotonic() + 60 * PATIENCE
            while not os.path.exists(qr) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertTrue(self.sandbox.scan())
            out, err = host.communicate(timeout=180)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            kill_browsers(storage, under=True)
        self.assertEqual(host.returncode, 0, out + err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "Show the QR image %s to the user (renewal 0)" % qr, out)
        self.assertEqual(lines[-7:], [
            "init: outcome initialized, exit status 0, retry pointless",
            "send: outcome interrupted, exit status 143, retry unsafe step=delivery error=interrupted by SIGTERM",
            "retry: outcome duplicate, exit status 0, retry unsafe",
            "job 1: outcome sent, retry unsafe",
            "job 2: outcome sent, retry unsafe",
            "batch: outcome done, exit status 0, retry pointless",
            'batch counts: {"sent": 2}'], out)
        self.assertEqual(self.texts(), ["Order 17 shipped", "Order 17 shipped (1/2)", "Order 17 shipped (2/2)"])


if __name__ == "__main__":
    unittest.main()
