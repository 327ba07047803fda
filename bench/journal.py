#!/usr/bin/env python3
"""What the send journal's size costs a keyed run, side by side in one run:
a warm keyed send (adaptive waits, the sandbox web client, real Chromium)
and a keyed duplicate (answered from the journal, no browser) with 0,
10,000 and 100,000 other keys in the journal. The sizes take turns in every
round, so that all see the same load; medians are shown.

For each run: wall time, CPU of the tool and the processes it reaped
(ChromeDriver for a send) and the largest peak resident memory among them
(a send's is ChromeDriver's, when larger than the tool's). The journal is
written afresh before every run, so each size stays what it says.

With --compare BINARY the same runs are made with a build that keeps the
journal as one document (the journal written in that form for it).

Usage: bench/journal.py [--rounds N] [--sizes 0,10000,100000] [--compare BINARY [--compare-sizes 0,10000]]
Environment: QUILLOMAT_BIN, the binary under test.
"""

import argparse
import json
import os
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

PHONE = "9876543210"
CONTACTS = [{"name": "Asha Rao", "phone": "919876543210"}]


def other_entries(count, now):
    """Sent entries of other keys, as a month of a busy session leaves."""
    for i in range(count):
        yield "bench-other-%06d" % i, {
            "state": "sent", "phone": "9198765%05d" % (i % 100000), "file_name": "",
            "digests": "hmac-sha256", "text_digest": "%064x" % (i * 7919), "file_digest": "",
            "created": now, "updated": now, "same_before": 0, "shown_digest": "%064x" % (i * 104729),
            "sent_at": now}


def journal_text(own, count, records):
    """`own`: the entries the tool itself wrote (its real digests), by key."""
    now = int(time.time())
    entries = dict(other_entries(count, now))
    entries.update(own)
    if not records:
        return json.dumps({"format": 1, "entries": entries}, indent=1) + "\n"
    lines = ['{"format":2}']
    lines += [json.dumps(dict(key=k, **e), separators=(",", ":")) for k, e in entries.items()]
    return "\n".join(lines) + "\n"


def read_own(path, records):
    if records:
        return harness.journal_entries(path)
    with open(path) as f:
        return json.load(f)["entries"]


def timed(binary, args, storage, port, env):
    """Exit status, output, wall time, CPU seconds and peak RSS (MB) of one
    run. GNU time waits for it: a child of Python would count Python's own
    memory from before its exec in its peak."""
    with tempfile.NamedTemporaryFile("r") as usage:
        started = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", usage.name, binary] + args,
                              env=harness.tool_env(storage, port, env), capture_output=True, text=True,
                              errors="replace", timeout=240)
        wall = time.monotonic() - started
        user, system, rss_kb = usage.read().split()[-3:]
    return proc.returncode, proc.stdout, proc.stderr, wall, float(user) + float(system), int(rss_kb) / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sizes", default="0,10000,100000")
    ap.add_argument("--compare", help="a build that writes the journal as one document")
    ap.add_argument("--compare-sizes", help="sizes for the --compare build (default --sizes): its send at "
                    "100,000 keys takes minutes")
    opts = ap.parse_args()
    sizes = [int(s) for s in opts.sizes.split(",")]
    builds = [("current", os.environ.get("QUILLOMAT_BIN", str(REPO / "build" / "ci" / "quillomat")), True, sizes)]
    if opts.compare:
        builds.append(("one document", opts.compare, False,
                       [int(s) for s in opts.compare_sizes.split(",")] if opts.compare_sizes else sizes))
    storage = tempfile.mkdtemp(prefix="qm-bench-journal-")
    samples = {}  # (build, kind, size) -> [(wall, cpu, rss_mb)]
    env = {"QUILLOMAT_WAITS": "adaptive"}
    try:
        with harness.Sandbox() as sandbox:
            sandbox.config(contacts=CONTACTS)
            uid = harness.fresh_user_id("jrn")
            journal = os.path.join(storage, "whatsapp_send_journal_%s.json" % uid)
            os.environ["QUILLOMAT_BIN"] = builds[0][1]
            login = harness.start_tool(["--user-id", uid], storage, sandbox.port)
            while not os.path.exists(os.path.join(storage, "QR_%s.jpg" % uid)) and login.result is None:
                time.sleep(0.1)
            sandbox.scan()
            if login.wait(60).status != 0:
                raise SystemExit("login failed")
            # A first keyed send by each build: its entry, with the storage
            # directory's digest key, is the duplicate's to answer.
            own = {}
            for name, binary, records, _ in builds:
                if os.path.exists(journal):
                    os.unlink(journal)
                key = "bench-dup-" + name.replace(" ", "-")
                status, out, err, *_ = timed(binary, ["--user-id", uid, "--phone", PHONE, "--message", "dup " + name,
                                                     "--idempotency-key", key], storage, sandbox.port, env)
                if status != 0:
                    raise SystemExit("%s: first keyed send failed (%d): %s" % (name, status, err))
                own[name] = read_own(journal, records)
            texts = {(name, size, records): None for name, _, records, its in builds for size in its}
            for round_no in range(opts.rounds):
                for name, binary, records, its in builds:
                    for size in its:
                        k = (name, size, records)
                        if texts[k] is None:
                            texts[k] = journal_text(own[name], size, records)
                        for kind in ("send", "duplicate"):
                            with open(journal, "w") as f:
                                f.write(texts[k])
                            os.chmod(journal, 0o600)
                            if kind == "send":
                                key = "bench-%s-%d-%d-%d" % (name.replace(" ", "-"), size, round_no, time.time_ns())
                                args = ["--phone", PHONE, "--message", "round %d size %d" % (round_no, size),
                                        "--idempotency-key", key]
                            else:
                                args = ["--phone", PHONE, "--message", "dup " + name,
                                        "--idempotency-key", "bench-dup-" + name.replace(" ", "-")]
                            status, out, err, wall, cpu, rss = timed(binary, ["--user-id", uid] + args, storage,
                                                                     sandbox.port, env)
                            want = "Text Sent." if kind == "send" else "not sent again"
                            if status != 0 or (want not in out and want not in err):
                                raise SystemExit("%s %s at %d keys: exit %d\n%s\n%s" % (name, kind, size, status,
                                                                                       out, err))
                            samples.setdefault((name, kind, size), []).append((wall, cpu, rss))
    finally:
        harness.kill_browsers(storage, under=True)
        shutil.rmtree(storage, ignore_errors=True)

    print("%d rounds, medians; journal sizes side by side (other keys in the journal)" % opts.rounds)
    print("%-13s %-9s %8s %9s %9s %9s %12s" % ("build", "run", "keys", "wall s", "vs empty", "CPU s", "peak RSS MB"))
    for name, _, _, its in builds:
        for kind in ("send", "duplicate"):
            base = statistics.median(w for w, _, _ in samples[(name, kind, its[0])])
            for size in its:
                got = samples[(name, kind, size)]
                wall = statistics.median(w for w, _, _ in got)
                print("%-13s %-9s %8d %9.3f %+8.1f%% %9.3f %12s" % (
                    name, kind, size, wall, 100 * (wall - base) / base, statistics.median(c for _, c, _ in got),
                    "%.1f" % statistics.median(r for _, _, r in got)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
