"""A soak of one session in adaptive mode: 300 keyed sends over five chats,
one run each, every run with a memory cap (QM_SOAK_CAP_MB, 340 MB) that
the sandbox client's browser outgrows within a few dozen runs, so that it
is launched anew (login kept) at least three times; the client tab's
renderer is killed twice between runs. Every message must
arrive exactly once and no run may take 60 s. The memory figure of every
run's browser event is plotted against the run's number (a PNG, written to
QM_SOAK_PLOT, else into the scratch dir; the figures it is drawn from go
beside it, NAME.json, which `python3 soak_plot.py NAME.json NAME.png`
draws again)."""

import collections
import json
import os
import signal
import sys
import time
import unittest

from harness import SharedSessionCase, browsers_for_profile, children
from soak_plot import write_data, write_plot

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210"},
    {"name": "Bilal Khan", "phone": "447911123456"},
    {"name": "Chen Wei", "phone": "14155550123"},
    {"name": "Dara Ortiz", "phone": "5511987650000"},
    {"name": "Emeka Obi", "phone": "2348031234567"},
]
SENDS = int(os.environ.get("QM_SOAK_SENDS", "300"))
CAP_MB = os.environ.get("QM_SOAK_CAP_MB", "340")
KILL_AT = (SENDS // 3, 2 * SENDS // 3)


def renderer_pids(profile_dir):
    pids = browsers_for_profile(profile_dir)
    for pid in pids:
        pids.extend(p for p in children(pid) if p not in pids)
    out = []
    for pid in pids:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"--type=renderer" in f.read():
                    out.append(pid)
        except OSError:
            pass
    return out


class SoakTest(SharedSessionCase):

    def test_a_long_life_of_one_session(self):
        self.reset_sandbox(contacts=CONTACTS)
        figures, renewals, kills, slowest = [], [], [], 0.0
        for n in range(1, SENDS + 1):
            if n in KILL_AT:
                pids = renderer_pids(self.profile_dir())
                self.assertTrue(pids)
                for pid in pids:
                    os.kill(pid, signal.SIGKILL)
                kills.append(n)
            phone = CONTACTS[n % len(CONTACTS)]["phone"]
            stream = os.path.join(self.scratch, "soak.jsonl")
            env = {"QUILLOMAT_WAITS": "adaptive", "QUILLOMAT_BROWSER_MAX_MB": CAP_MB}
            started = time.monotonic()
            res = self.run_tool("--user-id", self.user_id, "--phone", phone, "--message", "soak %d" % n,
                                "--idempotency-key", "soak-%d" % n, "--status-file", stream, extra_env=env,
                                timeout=120)
            took = time.monotonic() - started
            slowest = max(slowest, took)
            with open(stream) as f:
                events = [json.loads(line) for line in f]
            os.remove(stream)
            self.assertEqual(events[-1]["outcome"], "sent", "run %d: %s" % (n, res.stdout[-2000:] + res.stderr))
            self.assertLess(took, 60, "run %d" % n)
            browser = [e for e in events if e["event"] == "browser"]
            figures.append((n, browser[0]["memory_mb"]))
            renewed = [e for e in browser if e["action"] == "renewed"]
            if renewed:
                renewals.append(n)
                self.assertGreater(renewed[0]["memory_mb_before"], int(CAP_MB))
            elif browser[0]["memory_mb"] is not None:
                self.assertLessEqual(browser[0]["memory_mb"], int(CAP_MB), "run %d" % n)
        got = collections.Counter((r["chat"], r["text"]) for r in self.sandbox.received())
        want = collections.Counter((CONTACTS[n % len(CONTACTS)]["phone"], "soak %d" % n) for n in range(1, SENDS + 1))
        self.assertEqual(got, want)
        self.assertGreaterEqual(len(renewals), 3)
        plot = os.environ.get("QM_SOAK_PLOT") or os.path.join(self.scratch, "soak_memory.png")
        write_plot(plot, [(n, mb) for n, mb in figures if mb is not None], renewals, kills, int(CAP_MB))
        write_data(os.path.splitext(plot)[0] + ".json", figures, renewals, kills, int(CAP_MB))
        mbs = [mb for _, mb in figures if mb is not None]
        sys.stderr.write("\nsoak: %d runs, slowest %.1f s, renewed at %s, renderer killed before %s, memory %d..%d MB, "
                         "plot %s\n" % (SENDS, slowest, renewals, kills, min(mbs), max(mbs), plot))
        sys.stderr.write("soak figures: %s\n" % json.dumps(figures))


if __name__ == "__main__":
    unittest.main()
