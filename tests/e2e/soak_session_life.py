"""A soak of one session in adaptive mode: 300 keyed sends over five chats,
one run each, every run with a memory cap (QM_SOAK_CAP_MB, 340 MB) that
the sandbox client's browser outgrows within a few dozen runs, so that it
is launched anew (login kept) at least three times; the client tab's
renderer is killed twice between runs. Every message must
arrive exactly once and no run may take 60 s. The memory figure of every
run's browser event is plotted against the run's number (a PNG, written to
QM_SOAK_PLOT, else into the scratch dir)."""

import collections
import json
import os
import signal
import struct
import sys
import time
import unittest
import zlib

from harness import SharedSessionCase, browsers_for_profile, children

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


def write_plot(path, points, marks, width=900, height=420):
    """A line of (x, y) points on a white canvas with axes; runs in `marks`
    get a vertical tick. PNG, by hand: the test machine has no plotting
    library."""
    pixels = [[(255, 255, 255)] * width for _ in range(height)]
    left, bottom, top, right = 50, height - 30, 20, width - 20
    xs = [p[0] for p in points]
    ys = [p[1] for p in points]
    y_max = max(ys) * 1.1 if ys else 1
    x_max = max(xs) if xs else 1

    def at(x, y):
        return (left + int((right - left) * x / x_max), bottom - int((bottom - top) * y / y_max))

    def dot(px, py, colour):
        if 0 <= px < width and 0 <= py < height:
            pixels[py][px] = colour

    for x in range(left, right + 1):
        dot(x, bottom, (0, 0, 0))
    for y in range(top, bottom + 1):
        dot(left, y, (0, 0, 0))
    # A grid line every 100 MB.
    for mb in range(100, int(y_max) + 1, 100):
        _, py = at(0, mb)
        for x in range(left, right, 4):
            dot(x, py, (200, 200, 200))
    for run in marks:
        px, _ = at(run, 0)
        for y in range(top, bottom):
            dot(px, y, (230, 120, 0))
    previous = None
    for x, y in points:
        px, py = at(x, y)
        if previous:
            steps = max(abs(px - previous[0]), abs(py - previous[1]), 1)
            for i in range(steps + 1):
                dot(previous[0] + (px - previous[0]) * i // steps, previous[1] + (py - previous[1]) * i // steps,
                    (20, 60, 200))
        for dx in (-1, 0, 1):
            for dy in (-1, 0, 1):
                dot(px + dx, py + dy, (20, 60, 200))
        previous = (px, py)
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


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
        write_plot(plot, [(n, mb) for n, mb in figures if mb is not None], renewals + kills)
        mbs = [mb for _, mb in figures if mb is not None]
        sys.stderr.write("\nsoak: %d runs, slowest %.1f s, renewed at %s, renderer killed before %s, memory %d..%d MB, "
                         "plot %s\n" % (SENDS, slowest, renewals, kills, min(mbs), max(mbs), plot))
        sys.stderr.write("soak figures: %s\n" % json.dumps(figures))


if __name__ == "__main__":
    unittest.main()
