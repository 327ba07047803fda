"""A session's long life: the browser's memory in every run's `browser`
event, the browser launched anew above QUILLOMAT_BROWSER_MAX_MB with the
login kept, and a client tab whose renderer was killed between two runs."""

import json
import os
import signal
import subprocess
import time
import unittest

from harness import PATIENCE, SharedSessionCase, browsers_for_profile, children

ASHA = "919876543210"
CONTACTS = [{"name": "Asha Rao", "phone": ASHA, "time": "10:45"}]


def pss_mb(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def tree(profile_dir):
    """The session's browser and all its descendants."""
    pids = browsers_for_profile(profile_dir)
    for pid in pids:
        pids.extend(p for p in children(pid) if p not in pids)
    return pids


def renderers(profile_dir):
    out = []
    for pid in tree(profile_dir)[1:]:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                raw = f.read()
        except OSError:
            continue
        # A zygote's child may have its command line rewritten as one text.
        if b"--type=renderer" in raw:
            out.append(pid)
    return out


class SessionLifeTest(SharedSessionCase):

    def setUp(self):
        super().setUp()
        self.reset_sandbox(contacts=CONTACTS)
        self.streams = 0

    def run_status(self, *args, env=None):
        self.streams += 1
        stream = os.path.join(self.scratch, "status-%d.jsonl" % self.streams)
        extra = {"QUILLOMAT_WAITS": "adaptive"}
        extra.update(env or {})
        res = self.run_tool("--user-id", self.user_id, "--status-file", stream, *args, extra_env=extra, timeout=180)
        with open(stream) as f:
            return res, [json.loads(line) for line in f]

    def browser_events(self, events):
        return [e for e in events if e["event"] == "browser"]

    def test_each_run_reports_the_browsers_memory_summed_over_its_processes(self):
        res, events = self.run_status("--phone", ASHA, "--message", "measured")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        (browser,) = self.browser_events(events)
        self.assertEqual(browser["action"], "attached")
        seen = pss_mb(tree(self.profile_dir()))
        self.assertIsInstance(browser["memory_mb"], int)
        # The page has moved on a little since the run measured it.
        self.assertGreater(browser["memory_mb"], 20)
        self.assertLess(abs(browser["memory_mb"] - seen), 0.3 * seen, (browser, seen))

    def test_above_the_cap_the_browser_is_launched_anew_and_the_login_survives(self):
        before = browsers_for_profile(self.profile_dir())
        self.assertEqual(len(before), 1)
        res, events = self.run_status("--phone", ASHA, "--message", "after renewal", "--idempotency-key", "renew-1",
                                      env={"QUILLOMAT_BROWSER_MAX_MB": "1"})
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        attached, renewed = self.browser_events(events)
        self.assertEqual((attached["action"], renewed["action"]), ("attached", "renewed"))
        self.assertEqual(renewed["memory_mb_before"], attached["memory_mb"])
        self.assertGreater(attached["memory_mb"], 1)
        self.assertIsInstance(renewed["memory_mb"], int)
        self.assertIn("above QUILLOMAT_BROWSER_MAX_MB (1 MB). Launching it anew...", res.stdout)
        after = browsers_for_profile(self.profile_dir())
        self.assertEqual(len(after), 1)
        self.assertNotEqual(after, before)
        # The login was in the profile: no QR, and the next run attaches.
        self.assertNotIn("QR Scan Required", res.stdout)
        # The new browser is above the cap too: said, in the stream and on
        # standard error, and not renewed again at the next runs until it
        # grows a quarter past what it used at the first of them.
        self.assertIn("just after its launch, above QUILLOMAT_BROWSER_MAX_MB (1 MB)", events[-1].get("warning", ""))
        self.assertIn("Warning: the browser uses", res.stderr)
        res, events = self.run_status("--phone", ASHA, "--message", "kept above the cap",
                                      env={"QUILLOMAT_BROWSER_MAX_MB": "1"})
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        (first,) = self.browser_events(events)
        self.assertEqual(first["action"], "attached")
        self.assertEqual(browsers_for_profile(self.profile_dir()), after)
        res, events = self.run_status("--phone", ASHA, "--message", "next run", env={"QUILLOMAT_BROWSER_MAX_MB": "1"})
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        actions = [e["action"] for e in self.browser_events(events)]
        grown = self.browser_events(events)[0]["memory_mb"] > first["memory_mb"] * 1.25
        self.assertEqual(actions, ["attached", "renewed"] if grown else ["attached"], (first, events))
        self.assertEqual([r["text"] for r in self.sandbox.received()], ["after renewal", "kept above the cap", "next run"])

    def test_under_the_cap_and_malformed_caps(self):
        res, events = self.run_status("--phone", ASHA, "--message", "kept", env={"QUILLOMAT_BROWSER_MAX_MB": "100000"})
        self.assertEqual([e["action"] for e in self.browser_events(events)], ["attached"], res.stdout)
        for cap in ("0", "lots", "-5"):
            with self.subTest(cap=cap):
                res, events = self.run_status("--phone", ASHA, "--message", "never",
                                              env={"QUILLOMAT_BROWSER_MAX_MB": cap})
                self.assertEqual((events[-1]["outcome"], events[-1]["step"]), ("failed", "settings"), res.stdout)
                self.assertIn('QUILLOMAT_BROWSER_MAX_MB is "%s"' % cap, events[-1]["error"])
        self.assertEqual([r["text"] for r in self.sandbox.received()], ["kept"])

    def kill_renderers(self):
        pids = renderers(self.profile_dir())
        self.assertTrue(pids)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return pids

    def test_a_killed_renderer_between_two_runs_the_next_keyed_send_arrives_once(self):
        res, events = self.run_status("--phone", ASHA, "--message", "before the crash")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        self.kill_renderers()
        res, events = self.run_status("--phone", ASHA, "--message", "after the crash", "--idempotency-key", "crash-1")
        self.assertEqual(events[-1]["outcome"], "sent", res.stdout + res.stderr)
        # The same key again: the journal knows it went.
        res, events = self.run_status("--phone", ASHA, "--message", "after the crash", "--idempotency-key", "crash-1")
        self.assertEqual(events[-1]["outcome"], "duplicate", res.stdout + res.stderr)
        self.assertEqual([r["text"] for r in self.sandbox.received()], ["before the crash", "after the crash"])

    def test_a_jobs_run_goes_on_after_its_tab_crashed(self):
        lines = [json.dumps({"phone": ASHA, "message": "job %d" % n, "key": "crashjob-%d" % n}) for n in range(1, 7)]
        self.streams += 1
        stream = os.path.join(self.scratch, "jobs-status.jsonl")
        run = self.start_tool("--user-id", self.user_id, "--jobs", "-", "--status-file", stream,
                              extra_env={"QUILLOMAT_WAITS": "adaptive"}, stdin=subprocess.PIPE)
        for line in lines[:3]:
            run.proc.stdin.write((line + "\n").encode())
        run.proc.stdin.flush()
        self.sandbox.wait_received(3, timeout=90)
        run.wait_for_output("Job 3 (key crashjob-3):", timeout=30)
        # Between two jobs: the third has been received and its result written.
        deadline = time.monotonic() + 30 * PATIENCE
        while time.monotonic() < deadline:
            with open(stream) as f:
                if sum(1 for line in f if '"event":"job"' in line.replace(" ", "")) >= 3:
                    break
            time.sleep(0.1)
        self.kill_renderers()
        for line in lines[3:]:
            run.proc.stdin.write((line + "\n").encode())
        run.proc.stdin.close()
        res = run.wait(240)
        with open(stream) as f:
            events = [json.loads(line) for line in f]
        jobs = [e for e in events if e["event"] == "job"]
        # The job that met the crashed page had typed nothing: its record
        # says not sent, safe to retry; the client opened anew, the rest go.
        self.assertEqual([j["outcome"] for j in jobs], ["sent"] * 3 + ["not_sent", "sent", "sent"],
                         res.stdout[-3000:] + res.stderr)
        self.assertEqual(jobs[3]["retry"], "safe")
        self.assertEqual(res.stdout.count("Attached to existing browser session."), 2, res.stdout)
        self.assertEqual([r["text"] for r in self.sandbox.received()], ["job %d" % n for n in (1, 2, 3, 5, 6)])
        # The host reruns the input: only the one not sent goes, once.
        path = os.path.join(self.scratch, "again.jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        res, events = self.run_status("--jobs", path)
        jobs = [e for e in events if e["event"] == "job"]
        self.assertEqual([j["outcome"] for j in jobs], ["duplicate"] * 3 + ["sent", "duplicate", "duplicate"],
                         res.stdout[-3000:] + res.stderr)
        self.assertEqual(sorted(r["text"] for r in self.sandbox.received()), ["job %d" % n for n in range(1, 7)])

if __name__ == "__main__":
    unittest.main()
