#!/usr/bin/python3
"""The job-queue example's two ways side by side on the sandbox web client:
a run of the tool per job (a prefork pool, QUILLOMAT_QUEUE_RUNS=single)
against one long-lived `--jobs -` run per session (a threads pool, the
example's default), for the same texts over the same logged-in sessions.
Which way goes first alternates by round; the rate is texts a minute from
the first job queued to the last one done.

Usage: bench/job_queue.py [--count 30] [--sessions 2] [--rounds 1] [--modes adaptive,fixed]
(Debian's /usr/bin/python3, which has python3-celery and python3-redis;
QUILLOMAT_BIN names the binary.)
"""

import argparse
import gc
import importlib
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402

EXAMPLE = REPO / "examples" / "queue"
POOL = {"single": "prefork", "batch": "threads"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def start_worker(env, scratch, how, concurrency):
    log = os.path.join(scratch, "worker-%s-%s.log" % (how, uuid.uuid4().hex[:6]))
    proc = subprocess.Popen(
        ["/usr/bin/python3", "-m", "celery", "-A", "quillomat_queue", "worker", "-Q", "machine-a", "-n",
         "machine-a@%h", "-P", POOL[how], "-c", str(concurrency), "--without-gossip", "--without-mingle",
         "--without-heartbeat", "-l", "info", "--logfile", log],
        env=dict(env, QUILLOMAT_QUEUE_RUNS=how), cwd=scratch, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready():
        if proc.poll() is not None:
            raise RuntimeError("the worker ended with status %s" % proc.returncode)
        return os.path.exists(log) and " ready." in open(log, errors="replace").read()
    wait_until(ready, 60, "the worker")
    return proc


def stop(proc):
    proc.terminate()
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--count", type=int, default=30)
    p.add_argument("--sessions", type=int, default=2)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--modes", default="adaptive,fixed")
    a = p.parse_args()

    storage = tempfile.mkdtemp(prefix="qm-bench-queue-")
    scratch = tempfile.mkdtemp(prefix="qm-bench-queue-scratch-")
    redis_port = free_port()
    redis_proc = subprocess.Popen(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", scratch],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {}
    workers = []
    uids = []
    try:
        with harness.Sandbox() as sandbox:
            ports = set()
            while len(uids) < a.sessions:
                uid = harness.fresh_user_id("bq")
                if harness.port_for_user(uid) not in ports:
                    ports.add(harness.port_for_user(uid))
                    uids.append(uid)
            chats = {uid: ["1202555%02d%02d" % (i, c) for c in range(2)] for i, uid in enumerate(uids)}
            contacts = [{"name": "Chat %s" % c, "phone": c} for u in uids for c in chats[u]]
            sandbox.config(contacts=contacts)
            for uid in uids:
                run = harness.start_tool(["--user-id", uid], storage, sandbox.port)
                wait_until(lambda: os.path.exists(os.path.join(storage, "QR_%s.jpg" % uid)), 60, "the QR code")
                sandbox.scan()
                assert run.wait(60).status == 0
            broker = "redis://127.0.0.1:%d/0" % redis_port
            routes = os.path.join(scratch, "routes.json")
            with open(routes, "w") as f:
                json.dump({uid: "machine-a" for uid in uids}, f)
            settings = {"QUILLOMAT_BROKER": broker, "QUILLOMAT_ROUTES": routes, "QUILLOMAT_TOOL": harness.tool_binary(),
                        "PYTHONPATH": str(EXAMPLE), "PYTHONDONTWRITEBYTECODE": "1"}
            os.environ.update({k: settings[k] for k in ("QUILLOMAT_BROKER", "QUILLOMAT_ROUTES")})
            sys.path.insert(0, str(EXAMPLE))
            queue = importlib.import_module("quillomat_queue")
            serial = 0
            for mode in a.modes.split(","):
                env = harness.tool_env(storage, sandbox.port, dict(settings, QUILLOMAT_WAITS=mode))
                for rnd in range(a.rounds):
                    order = ("single", "batch") if rnd % 2 == 0 else ("batch", "single")
                    for how in order:
                        worker = start_worker(env, scratch, how, a.sessions)
                        workers.append(worker)
                        sandbox.reset()
                        sandbox.config(contacts=contacts)
                        texts, jobs = [], []
                        start = time.monotonic()
                        for n in range(a.count):
                            serial += 1
                            uid = uids[n % len(uids)]
                            phone = chats[uid][(n // len(uids)) % 2]
                            text = "queue bench %d" % serial
                            texts.append(text)
                            jobs.append(queue.send.apply_async(kwargs={"user_id": uid, "phone": phone,
                                                                       "message": text}))
                        ends = [j.get(timeout=1800) for j in jobs]
                        # A result unsubscribes from Redis when it goes: while Redis runs.
                        del jobs
                        gc.collect()
                        took = time.monotonic() - start
                        assert all(e["outcome"] == "sent" for e in ends), ends
                        got = [r["text"] for r in sandbox.received() if r["kind"] == "text"]
                        assert sorted(got) == sorted(texts), "not every text arrived once"
                        stop(worker)
                        workers.remove(worker)
                        results.setdefault((mode, how), []).append(took)
                        print("%s %s round %d: %.1f s for %d texts" % (mode, how, rnd + 1, took, a.count),
                              flush=True)
            queue.app.close()
    finally:
        for w in workers:
            stop(w)
        redis_proc.terminate()
        redis_proc.wait()
        harness.kill_browsers(storage, under=True)
        shutil.rmtree(storage, ignore_errors=True)
        if not os.environ.get("QM_BENCH_KEEP"):
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            print("kept " + scratch)
    print()
    print("| wait mode | runs | texts | sessions | wall s (median of %d) | texts per minute |" % a.rounds)
    print("|---|---|---|---|---|---|")
    for (mode, how), times in results.items():
        wall = statistics.median(times)
        print("| %s | %s | %d | %d | %.1f | %.0f |" % (mode, how, a.count, a.sessions, wall, 60 * a.count / wall))
    for mode in a.modes.split(","):
        if (mode, "single") in results and (mode, "batch") in results:
            ratio = statistics.median(results[(mode, "single")]) / statistics.median(results[(mode, "batch")])
            print("%s: one run per session makes %.2f times the rate of a run per job" % (mode, ratio))


if __name__ == "__main__":
    main()
