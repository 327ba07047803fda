#!/usr/bin/env python3
"""The tool's own work in a warm text send, two binaries side by side on the
sandbox web client: instructions counted by callgrind (the same for the same
binary and inputs, whatever else the machine does), in both wait modes.
The tool's memory and CPU seconds side by side: bench/run.sh --compare.

Counts leave out the kernel's work (reading /proc, for one) and the
driver's and browser's: they measure what the tool itself computes.

Usage: bench/instructions.py BASELINE_BINARY [CURRENT_BINARY] (default: $QUILLOMAT_BIN)
       [--rounds N] (default 2) [--keep DIR] (the callgrind files, for callgrind_annotate)
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

CONTACTS = [{"name": "Asha Rao", "phone": "919876543210"}]


def instructions(path):
    with open(path) as f:
        for line in f:
            m = re.match(r"summary: (\d+)", line)
            if m:
                return int(m.group(1))
    raise RuntimeError("no summary in " + path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("baseline")
    ap.add_argument("current", nargs="?", default=os.environ.get("QUILLOMAT_BIN"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--keep", metavar="DIR", help="keep the callgrind files in DIR, for callgrind_annotate")
    args = ap.parse_args()
    if not shutil.which("valgrind"):
        sys.exit("bench: valgrind is needed (apt-get install valgrind)")
    binaries = [("baseline", args.baseline), ("current", args.current)]
    scratch = tempfile.mkdtemp(prefix="qm-bench-instr-")
    storage = os.path.join(scratch, "storage")
    os.makedirs(storage)
    counts = {(name, mode): [] for name, _ in binaries for mode in ("fixed", "adaptive")}
    with harness.Sandbox() as sandbox:
        sandbox.config(contacts=CONTACTS, status_delay_ms=300)
        uid = harness.fresh_user_id("instr")
        os.environ["QUILLOMAT_BIN"] = args.baseline
        login = harness.start_tool(["--user-id", uid], storage, sandbox.port)
        while not os.path.exists(os.path.join(storage, "QR_%s.jpg" % uid)):
            time.sleep(0.1)
        sandbox.scan()
        if login.wait(60).status != 0:
            sys.exit("bench: the login run failed")
        send = ["--user-id", uid, "--phone", "9876543210", "--message", "hello"]
        try:
            for rnd in range(args.rounds):
                for mode in ("fixed", "adaptive"):
                    for name, binary in binaries:
                        os.environ["QUILLOMAT_BIN"] = binary
                        env = {"QUILLOMAT_WAITS": mode}
                        out = os.path.join(scratch, "cg.%s.%s.%d" % (name, mode, rnd))
                        r = harness.start_tool(send, storage, sandbox.port, env,
                                               prefix=["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]
                                               ).wait(300)
                        if r.status != 0:
                            sys.exit("bench: %s %s exited %s:\n%s" % (name, mode, r.status, r.stdout))
                        counts[(name, mode)].append(instructions(out))
        finally:
            os.environ["QUILLOMAT_BIN"] = args.baseline
            harness.run_tool(["--user-id", uid, "--close"], storage, sandbox.port)
    print("warm text send, %d rounds: the tool's instructions (callgrind), median" % args.rounds)
    for mode in ("fixed", "adaptive"):
        b = statistics.median(counts[("baseline", mode)])
        c = statistics.median(counts[("current", mode)])
        print("%-8s baseline %6.1f M, current %6.1f M (%.2f x)" % (mode, b / 1e6, c / 1e6, c / b))
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        for name in os.listdir(scratch):
            if name.startswith("cg."):
                shutil.move(os.path.join(scratch, name), os.path.join(args.keep, name))
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
