#!/usr/bin/env python3
"""Texts as one run of jobs against the same texts as single runs, side by
side on the sandbox web client (its usual 300 ms status delay), warm: one
logged-in browser for all. For each wait mode, the single runs and the
batch take turns (which goes first alternates by round), and the rates are
messages a minute over the whole of each.

Usage: bench/batch.py [--count 50] [--rounds 1] [--modes adaptive,fixed] [--other BINARY]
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

CONTACTS = [{"name": "Asha Rao", "phone": "919876543210"}, {"name": "Bilal Khan", "phone": "919812345678"},
            {"name": "Chen Wei", "phone": "14155550123"}]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--modes", default="adaptive,fixed")
    ap.add_argument("--other", help="another binary whose batch runs beside, in the same rounds")
    a = ap.parse_args()
    storage = tempfile.mkdtemp(prefix="qm-bench-batch-")
    uid = harness.fresh_user_id("bench")
    results = {}
    with harness.Sandbox() as sandbox:
        sandbox.config(contacts=CONTACTS)
        run = harness.start_tool(["--user-id", uid], storage, sandbox.port)
        qr = os.path.join(storage, "QR_%s.jpg" % uid)
        while not os.path.exists(qr):
            time.sleep(0.1)
        sandbox.scan()
        assert run.wait(60).status == 0
        serial = 0
        try:
            for mode in a.modes.split(","):
                env = {"QUILLOMAT_WAITS": mode}
                for rnd in range(a.rounds):
                    order = ("single", "batch") if rnd % 2 == 0 else ("batch", "single")
                    if a.other:
                        order += ("other batch",)
                    for how in order:
                        sandbox.reset()
                        sandbox.config(contacts=CONTACTS)
                        texts = []
                        for n in range(a.count):
                            serial += 1
                            texts.append((CONTACTS[n % len(CONTACTS)]["phone"], "bench %d" % serial, "bk%d" % serial))
                        start = time.monotonic()
                        if how == "single":
                            for phone, text, key in texts:
                                res = harness.run_tool(["--user-id", uid, "--phone", phone, "--message", text,
                                                        "--idempotency-key", key], storage, sandbox.port, env)
                                assert res.status == 0, res.stdout + res.stderr
                        else:
                            path = os.path.join(storage, "jobs.jsonl")
                            with open(path, "w") as f:
                                for phone, text, key in texts:
                                    f.write(json.dumps({"phone": phone, "message": text, "key": key}) + "\n")
                            own = os.environ["QUILLOMAT_BIN"]
                            if how == "other batch":
                                os.environ["QUILLOMAT_BIN"] = a.other
                            try:
                                res = harness.run_tool(["--user-id", uid, "--jobs", path], storage, sandbox.port,
                                                       env, timeout=3600)
                            finally:
                                os.environ["QUILLOMAT_BIN"] = own
                            assert res.status == 0, res.stdout + res.stderr
                        took = time.monotonic() - start
                        got = [r["text"] for r in sandbox.received() if r["kind"] == "text"]
                        assert sorted(got) == sorted(t for _, t, _ in texts), "not every text arrived once"
                        results.setdefault((mode, how), []).append(took)
                        print("%s %s round %d: %.1f s for %d texts" % (mode, how, rnd + 1, took, a.count), flush=True)
        finally:
            harness.kill_browsers(storage, under=True)
            shutil.rmtree(storage, ignore_errors=True)
    print()
    print("| wait mode | how | texts | wall s (median of %d) | s per text | texts per minute |" % a.rounds)
    print("|---|---|---|---|---|---|")
    for (mode, how), times in results.items():
        wall = statistics.median(times)
        print("| %s | %s | %d | %.1f | %.2f | %.0f |" % (mode, how, a.count, wall, wall / a.count, 60 * a.count / wall))
    for mode in a.modes.split(","):
        if (mode, "single") in results and (mode, "batch") in results:
            ratio = statistics.median(results[(mode, "single")]) / statistics.median(results[(mode, "batch")])
            print("%s: the batch's rate is %.2f times the single runs'" % (mode, ratio))


if __name__ == "__main__":
    main()
