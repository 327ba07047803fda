"""Runs killed between their paste and their Enter (or send click): the web
client keeps what they pasted as the chat's draft, across the search and a
reload, and carries a draft into the caption of a pasted file. The next
run must send exactly its own text, never glued to such a draft."""

import os
import signal
import time
import unittest

from harness import PATIENCE, SharedSessionCase

ASHA = "919876543210"
CONTACTS = [{"name": "Asha Rao", "phone": ASHA, "time": "10:45"}]


class DraftTest(SharedSessionCase):
    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.document = os.path.join(self.scratch, "invoice.pdf")
        with open(self.document, "wb") as f:
            f.write(b"%PDF-1.4 invoice\n" * 64)

    def start(self, *args):
        return self.start_tool("--user-id", self.user_id, "--phone", ASHA, *args)

    def kill_at_paste(self, args, editor, sig, delay=0.0):
        """Starts a run and stops it with `sig` `delay` seconds after the
        page has taken its paste into `editor`; returns the chat's draft
        then."""
        after = self.sandbox.last_seq()
        run = self.start(*args)
        pasted = self.sandbox.wait_event("paste", editor=editor, after=after, timeout=60)
        self.assertIsNotNone(pasted, run.stdout())
        time.sleep(delay)
        run.proc.send_signal(sig)
        res = run.wait(30)
        self.assertEqual(res.status, 143 if sig == signal.SIGTERM else -sig, res.stdout + res.stderr)
        # The page posts each event on its own, so they may arrive out of
        # order and after the kill: the draft the paste made is the last one
        # by the page's own clock, once one as late as the paste is in.
        def drafts():
            return sorted((e for e in self.sandbox.log()
                           if e.get("event") == "draft" and e.get("chat") == ASHA and e["seq"] > after),
                          key=lambda e: e["at"])
        deadline = time.monotonic() + 5 * PATIENCE
        while not (drafts() and drafts()[-1]["at"] >= pasted["at"]) and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.3)  # and a change right after it, by an Enter that came first
        found = drafts()
        self.assertTrue(found and found[-1]["at"] >= pasted["at"], found)
        return found[-1]["text"]

    def send_after(self, args, reload):
        """The run after the killed ones; with `reload`, through the chat's
        address in a new tab, where the page shows the draft it stored."""
        if reload:
            self.show_no_client_tab()
        after = self.sandbox.last_seq()
        res = self.start(*args).wait(120)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertNotIn("Error", res.stdout)
        log = [e for e in self.sandbox.log() if e["seq"] > after]
        boots = [e["seq"] for e in log if e.get("event") == "boot"]
        self.assertEqual(bool(boots), reload, boots)
        if reload:
            # The reloaded page showed the draft until the run emptied it.
            emptied = [e for e in log if e.get("event") == "draft" and e["seq"] > boots[0] and e["text"] == ""]
            self.assertTrue(emptied, log)
        return res

    def test_text_after_killed_text_runs(self):
        rounds = [
            # the runs killed after their paste: signal, seconds after it;
            # then whether the next run reloads
            ([(signal.SIGKILL, 0)], False),
            ([(signal.SIGTERM, 0)], False),
            ([(signal.SIGKILL, 0.1)], False),
            ([(signal.SIGKILL, 0)] * 3, True),
        ]
        for i, (kills, reload) in enumerate(rounds):
            with self.subTest(kills=[(s.name, d) for s, d in kills], reload=reload):
                self.reset_sandbox(contacts=CONTACTS)
                went_out = []
                for j, (sig, delay) in enumerate(kills):
                    killed = "ORDER %d-%d shipped" % (i, j)
                    draft = self.kill_at_paste(["--message", killed], "composer", sig, delay)
                    if delay and draft != killed:
                        # The kill came after the Enter: sent on its own.
                        self.assertEqual(draft, "")
                        went_out.append(killed)
                    else:
                        self.assertEqual(draft, killed)
                new = "ORDER %d shipped" % i
                res = self.send_after(["--message", new], reload)
                self.assertIn("Text Sent.\n", res.stdout)
                self.assertEqual(self.sandbox.wait_received(len(went_out) + 1),
                                 [{"kind": "text", "chat": ASHA, "text": t} for t in went_out + [new]])

    def test_file_after_killed_runs(self):
        doc = self.document
        rounds = [
            # the killed run's options and the editor of its paste, its
            # signal and seconds after the paste; the caption of the file
            # sent next (None: none), and whether that run reloads
            (["--file", doc, "--message", "CAPTION A"], "caption", signal.SIGKILL, 0, "CAPTION B", False),
            (["--file", doc, "--message", "CAPTION C"], "caption", signal.SIGKILL, 0.15, "CAPTION D", False),
            (["--message", "TEXT E"], "composer", signal.SIGKILL, 0, "CAPTION F", False),
            (["--file", doc, "--message", "CAPTION G"], "caption", signal.SIGKILL, 0, None, False),
            (["--message", "TEXT H"], "composer", signal.SIGKILL, 0, None, True),
            (["--file", doc, "--message", "CAPTION I"], "caption", signal.SIGTERM, 0, "CAPTION J", True),
        ]
        for killed_args, editor, sig, delay, caption, reload in rounds:
            killed = killed_args[-1]
            with self.subTest(killed=killed, delay=delay, caption=caption, reload=reload):
                self.reset_sandbox(contacts=CONTACTS)
                went_out = []
                draft = self.kill_at_paste(killed_args, editor, sig, delay)
                if delay and draft != killed:
                    # The kill came after the send click: sent on its own.
                    self.assertEqual(draft, "")
                    went_out.append(killed)
                else:
                    self.assertEqual(draft, killed)
                args = ["--file", doc] + ([] if caption is None else ["--message", caption])
                res = self.send_after(args, reload)
                self.assertIn("File Dispatched and Sent.\n", res.stdout)
                got = self.sandbox.wait_received(len(went_out) + 1)
                self.assertEqual([(g["kind"], g["name"], g["caption"]) for g in got],
                                 [("file", "invoice.pdf", c) for c in went_out + [caption or ""]])

if __name__ == "__main__":
    unittest.main()
