#!/usr/bin/env python3
"""An inbox read of three chats beside a single send, warm, on the sandbox
web client: two chats written to with keys and one unread chat never
written to, twelve incoming messages among them. Each round runs a single
keyed send and an --inbox run (nothing acknowledged, so every round reads
the same twelve); the figures are the wall times of each, median and worst.

Usage: bench/inbox.py [--rounds 5] [--modes adaptive,fixed]
(QUILLOMAT_BIN names the binary; bench/run.sh builds the release one.)
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

ASHA, BILAL, RAVI = "919876543210", "919812345678", "14155550123"
CONTACTS = [{"name": "Asha Rao", "phone": ASHA}, {"name": "Bilal Khan", "phone": BILAL},
            {"name": "Ravi Kumar", "phone": RAVI}]
INCOMING = ([{"chat": ASHA, "text": "reply %d" % n, "time": "10:%02d" % n} for n in range(4)] +
            [{"chat": ASHA, "text": "Got it", "quote": "Order 17 shipped", "time": "10:05"},
             {"chat": ASHA, "text": "the parcel", "media": "image", "time": "10:06"},
             {"chat": BILAL, "text": "yes, Tuesday", "quote": "Reminder", "time": "10:07"},
             {"chat": BILAL, "media": "voice", "time": "10:08"},
             {"chat": BILAL, "text": "ok", "time": "10:09"}] +
            [{"chat": RAVI, "text": "hello %d" % n, "time": "10:1%d" % n} for n in range(3)])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--modes", default="adaptive,fixed")
    a = ap.parse_args()
    storage = tempfile.mkdtemp(prefix="qm-bench-inbox-")
    uid = harness.fresh_user_id("bench")
    stream = os.path.join(storage, "status.jsonl")
    failures = 0
    with harness.Sandbox() as sandbox:
        sandbox.config(contacts=CONTACTS)
        login = harness.start_tool(["--user-id", uid], storage, sandbox.port)
        while not os.path.exists(os.path.join(storage, "QR_%s.jpg" % uid)):
            time.sleep(0.1)
        sandbox.scan()
        assert login.wait(60).status == 0
        try:
            for key, chat, text in [("order-17", ASHA, "Order 17 shipped"), ("reminder", BILAL, "Reminder")]:
                res = harness.run_tool(["--user-id", uid, "--phone", chat, "--message", text, "--idempotency-key", key],
                                       storage, sandbox.port, {"QUILLOMAT_WAITS": "adaptive"})
                assert res.status == 0, res.stdout + res.stderr
            sandbox.config(incoming=INCOMING)
            for mode in a.modes.split(","):
                env = {"QUILLOMAT_WAITS": mode}
                times = {"send": [], "inbox": []}
                for r in range(a.rounds):
                    res = harness.run_tool(["--user-id", uid, "--phone", ASHA, "--message", "bench %s %d" % (mode, r),
                                            "--idempotency-key", "bench-%s-%d" % (mode, r)], storage, sandbox.port, env)
                    assert res.status == 0, res.stdout + res.stderr
                    times["send"].append(res.duration)
                    res = harness.run_tool(["--user-id", uid, "--inbox", "--status-file", stream], storage,
                                           sandbox.port, env)
                    with open(stream) as f:
                        result = [json.loads(l) for l in f][-1]
                    if res.status != 0 or result["outcome"] != "checked" or result["counts"]["messages"] != len(INCOMING):
                        failures += 1
                        print("inbox run %s %d: %s\n%s" % (mode, r, result, res.stdout[-2000:]))
                    times["inbox"].append(res.duration)
                for what, ts in times.items():
                    print("%-8s %-5s median %.2f s, worst %.2f s over %d runs" % (
                        mode, what, statistics.median(ts), max(ts), len(ts)))
        finally:
            harness.kill_browsers(storage, under=True)
            shutil.rmtree(storage, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
