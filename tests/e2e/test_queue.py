"""Sessions spread over two machines by a job queue (examples/queue/:
Celery, Redis as the broker): 60 sends over six sessions, one machine's
worker and the tools it runs killed outright mid-run and started again,
and every message arrives once. Runs under Debian's /usr/bin/python3, the
interpreter that has python3-celery and python3-redis."""

import os
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
try:
    import celery  # noqa: F401
    import redis
except ImportError:
    # Another python3 first on the PATH: the same command under Debian's.
    if os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON) and os.path.exists(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON] + sys.orig_argv[1:])
    raise

import gc
import hashlib
import importlib
import json
import signal
import socket
import subprocess
import time
import unittest
import uuid
import warnings

from harness import (PATIENCE, REPO, E2ETestCase, browsers_for_profile, children, fresh_user_id, is_chromedriver,
                     journal_entries, kill_browsers, port_for_user, start_tool, tool_binary, tool_env)

EXAMPLE = REPO / "examples" / "queue"
MACHINES = ("machine-a", "machine-b")
SESSIONS_PER_MACHINE = 3
JOBS = 60
CONCURRENCY = 3           # pool processes per worker: the sessions of a machine run side by side
# Short, so that the jobs of the killed worker come back within the test;
# still above the longest that a live worker holds a job here (a run that
# waits for one other run of its session).
VISIBILITY_TIMEOUT = 40
# The tool's waits (QUILLOMAT_WAITS), passed on to every run: adaptive
# unless the test's environment says otherwise (the queue, not the fixed
# pauses, is under test; QUILLOMAT_WAITS=fixed runs it the other way).
WAITS = os.environ.get("QUILLOMAT_WAITS") or "adaptive"
# The example's two ways (QUILLOMAT_QUEUE_RUNS): a long-lived run per
# session, fed by a threads pool, unless the environment says "single"
# (a run per job, in a prefork pool).
RUNS = os.environ.get("QUILLOMAT_QUEUE_RUNS") or "batch"
POOL = "threads" if RUNS == "batch" else "prefork"


def is_tool(pid):
    try:
        return os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(tool_binary())
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout * PATIENCE
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s" % (timeout, what))
        time.sleep(step)


def marked_processes(marker):
    """(pid, command) of the live processes whose environment holds the
    test's marker: what the test started and everything they started."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")[:120]
        except OSError:
            continue
        if marker in env:
            found.append((int(entry), cmd))
    return found


def session_memory_kb(profile_dir):
    """Process count and summed PSS, USS (private pages) and RSS (kB) of a
    session's Chrome: its main processes and all their descendants (the
    renderers, GPU and utility processes do not name the profile)."""
    pids, todo = [], browsers_for_profile(profile_dir)
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo += children(pid)
    pss = uss = rss = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    kb = int(line.split()[1]) if line[:1].isupper() else 0
                    if line.startswith("Pss:"):
                        pss += kb
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        uss += kb
                    elif line.startswith("Rss:"):
                        rss += kb
        except OSError:
            pass
    return len(pids), pss, uss, rss


class Worker:
    """One machine's Celery worker, consuming that machine's queue only."""

    def __init__(self, machine, env, scratch):
        self.machine, self.env, self.scratch = machine, env, scratch
        self.starts = 0
        self.proc = self.log = None

    def start(self):
        self.starts += 1
        self.log = os.path.join(self.scratch, "%s-%d.log" % (self.machine, self.starts))
        self.proc = subprocess.Popen(
            [DEBIAN_PYTHON, "-m", "celery", "-A", "quillomat_queue", "worker", "-Q", self.machine,
             "-n", self.machine + "@%h", "-P", POOL, "-c", str(CONCURRENCY), "--without-gossip", "--without-mingle",
             "--without-heartbeat", "-l", "info", "--logfile", self.log],
            env=self.env, cwd=self.scratch, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self.proc.poll() is not None or " ready." in self.text(), 60,
                   what="worker %s to start" % self.machine)
        if self.proc.poll() is not None:
            raise AssertionError("worker %s ended with status %s:\n%s" % (self.machine, self.proc.returncode, self.text()))

    def text(self):
        if not self.log:
            return ""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def kill_with_its_tools(self):
        """SIGKILL to the worker, its pool processes (a prefork pool) and
        the tools they run; returns (tools, their drivers). The worker is
        stopped first, so that no new tool starts while the processes are
        listed."""
        main = self.proc.pid
        os.kill(main, signal.SIGSTOP)
        pool = [p for p in children(main) if not is_tool(p)]
        for pid in pool:
            os.kill(pid, signal.SIGSTOP)
        tools = [t for p in [main] + pool for t in children(p) if is_tool(t)]
        drivers = [d for t in tools for d in children(t) if is_chromedriver(d)]
        for pid in [main] + pool + tools:
            os.kill(pid, signal.SIGKILL)
        self.proc.wait()
        return tools, drivers

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()  # warm shutdown: the running jobs end first
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class QueueTest(E2ETestCase):

    workers = {}  # machine -> Worker, once the test has made them

    def example_host(self, settings):
        """The example, imported as a host does, with these settings. Read
        anew: it reads its settings as it loads, and another test of this
        file may have imported it with its own."""
        os.environ.update({k: settings[k] for k in ("QUILLOMAT_BROKER", "QUILLOMAT_ROUTES")})
        sys.dont_write_bytecode = True
        sys.path.insert(0, str(EXAMPLE))
        queue = (importlib.reload(sys.modules["quillomat_queue"]) if "quillomat_queue" in sys.modules
                 else importlib.import_module("quillomat_queue"))
        self.addCleanup(queue.app.close)
        return queue

    def tearDown(self):
        # The workers go first, so that none starts a browser again.
        for w in self.workers.values():
            if w.proc and w.proc.poll() is None and self._failed():
                for pid in w.kill_with_its_tools()[1]:
                    os.kill(pid, signal.SIGKILL)
            w.stop()
        super().tearDown()

    def _dump(self):
        super()._dump()
        for w in self.workers.values():
            sys.stderr.write("---- worker %s log (end):\n%s\n" % (w.machine, "\n".join(w.text().splitlines()[-150:])))

    def start_redis(self, marker_env):
        for _ in range(5):
            port = free_port()
            proc = subprocess.Popen(
                ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", self.scratch], env=dict(os.environ, **marker_env),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.end, proc)
            self.redis = proc
            client = redis.Redis(host="127.0.0.1", port=port)
            deadline = time.monotonic() + 10 * PATIENCE
            while proc.poll() is None and time.monotonic() < deadline:
                try:
                    client.ping()
                    return port, client
                except redis.ConnectionError:
                    time.sleep(0.05)
            self.end(proc)  # the port was taken in between: another one
        raise AssertionError("redis-server did not start")

    @staticmethod
    def end(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def log_in(self, sessions, marker_env):
        """Initialises every session at once and scans their QR codes."""
        runs = []
        for uid, m in sessions.items():
            runs.append(start_tool(["--user-id", uid], self.storage[m], self.sandbox.port, marker_env))
            self.runs.append(runs[-1])
        deadline = time.monotonic() + 120 * PATIENCE
        while any(r.proc.poll() is None for r in runs) and time.monotonic() < deadline:
            self.sandbox.request("POST", "scan", {})
            time.sleep(0.3)
        for r in runs:
            res = r.wait(30)
            self.assertIn("Session initialized successfully.", res.stdout, res.stdout + res.stderr)

    def pending_keys(self, uids, machine):
        """Keys that a session's journal holds as pending: sends under way."""
        keys = []
        for uid in uids:
            try:
                entries = journal_entries(os.path.join(self.storage[machine], "whatsapp_send_journal_%s.json" % uid))
            except (OSError, ValueError, KeyError):
                continue
            keys += [k for k, e in entries.items() if e.get("state") == "pending"]
        return keys

    def held_by(self, client, machine):
        """Job id -> delivery time of the jobs that a worker took from the
        machine's queue and has not acknowledged (Kombu's unacked records)."""
        held = {}
        for tag, raw in client.hgetall("unacked").items():
            message, _exchange, routing_key = json.loads(raw)
            if routing_key == machine:
                held[message["headers"]["id"]] = client.zscore("unacked_index", tag)
        return held

    def test_sixty_sends_over_two_machines_through_a_worker_crash(self):
        warnings.filterwarnings("ignore", "SelectableGroups", DeprecationWarning)  # Kombu's, on import
        self.scratch = self.new_storage_dir()
        marker = "QM_QUEUE_TEST=%s" % uuid.uuid4().hex
        marker_env = dict([marker.split("=", 1)], QUILLOMAT_WAITS=WAITS)
        redis_port, client = self.start_redis(marker_env)
        broker = "redis://127.0.0.1:%d/0" % redis_port

        # Two machines of three sessions, each session with two chats.
        self.storage = {m: self.new_storage_dir() for m in MACHINES}
        sessions, ports = {}, set()
        for m in MACHINES:
            while sum(1 for s in sessions.values() if s == m) < SESSIONS_PER_MACHINE:
                uid = fresh_user_id("q")
                if port_for_user(uid) not in ports:
                    ports.add(port_for_user(uid))
                    sessions[uid] = m
        uids = list(sessions)
        chats = {uid: ["9198765%03d%02d" % (i, c) for c in range(2)] for i, uid in enumerate(uids)}
        invalid = "919999900001"
        self.sandbox.config(contacts=[{"name": "Chat %s" % p, "phone": p} for u in uids for p in chats[u]],
                            invalid_numbers=[invalid])
        login_started = time.monotonic()
        self.log_in(sessions, marker_env)
        print("%d sessions logged in, side by side, in %.1f s" % (len(uids), time.monotonic() - login_started), flush=True)
        time.sleep(3)  # the pages settle after the login
        for uid in uids:
            count, pss, uss, rss = session_memory_kb(self.profile_dir(uid, self.storage[sessions[uid]]))
            print("idle logged-in session %s (%s): %d Chrome processes, PSS %.0f MB, USS %.0f MB, RSS %.0f MB" % (
                uid, sessions[uid], count, pss / 1024, uss / 1024, rss / 1024), flush=True)

        routes = os.path.join(self.scratch, "routes.json")
        with open(routes, "w") as f:
            json.dump(sessions, f)
        settings = {"QUILLOMAT_BROKER": broker, "QUILLOMAT_ROUTES": routes, "QUILLOMAT_TOOL": tool_binary(),
                    "QUILLOMAT_VISIBILITY_TIMEOUT": str(VISIBILITY_TIMEOUT), "QUILLOMAT_QUEUE_RUNS": RUNS,
                    "PYTHONPATH": str(EXAMPLE),
                    "PYTHONDONTWRITEBYTECODE": "1"}
        workers = {}
        for m in MACHINES:
            env = tool_env(self.storage[m], self.sandbox.port, dict(marker_env, **settings))
            workers[m] = Worker(m, env, self.scratch)
        self.workers = workers
        for w in workers.values():
            w.start()

        # The test is the host: it queues through the example's routing.
        queue = self.example_host(settings)

        files = os.path.join(self.scratch, "files")
        os.mkdir(files)
        jobs = []
        for n in range(JOBS):
            uid = uids[n % len(uids)]
            k = n // len(uids)           # the session's k-th job
            job = {"n": n, "user_id": uid, "phone": chats[uid][k % 2], "id": "job-%02d-%s" % (n, uuid.uuid4().hex[:8])}
            if k % 3 == 1:
                path = os.path.join(files, "report-%02d.txt" % n)
                body = ("file of job %d for %s\n" % (n, uid)).encode() * (50 + n)
                with open(path, "wb") as f:
                    f.write(body)
                job.update(kind="file", file=path, message="caption of job %d" % n,
                           sha256=hashlib.sha256(body).hexdigest())
            else:
                job.update(kind="text", message="text of job %d for %s" % (n, uid))
            jobs.append(job)
        # Two more on machine b, for the retry rules: a number the client
        # refuses (pointless: failed at once) and a file that appears only
        # after the first try (not sent, safe: retried after a back-off).
        b_uid = next(u for u in uids if sessions[u] == "machine-b")
        late_file = os.path.join(files, "late.txt")
        extra = {"invalid": queue.send.apply_async(kwargs={"user_id": b_uid, "phone": invalid, "message": "never"},
                                                   task_id="job-invalid-" + uuid.uuid4().hex[:8]),
                 "late": queue.send.apply_async(kwargs={"user_id": b_uid, "phone": chats[b_uid][0],
                                                        "file": late_file, "message": "the late file"},
                                                task_id="job-late-" + uuid.uuid4().hex[:8])}
        started = time.monotonic()
        results = {}
        for job in jobs:
            kwargs = {"user_id": job["user_id"], "phone": job["phone"], "message": job["message"]}
            if job["kind"] == "file":
                kwargs["file"] = job["file"]
            results[job["id"]] = queue.send.apply_async(kwargs=kwargs, task_id=job["id"])
        print("queued %d jobs over %d sessions on %d machines (waits %s)" % (JOBS, len(uids), len(MACHINES), WAITS),
              flush=True)

        # The late file appears once its first try has failed.
        wait_until(lambda: extra["late"].state in ("RETRY", "SUCCESS", "FAILURE"), 120, what="the late file's first try")
        self.assertEqual(extra["late"].state, "RETRY")
        with open(late_file, "wb") as f:
            f.write(b"late\n")

        # Machine a is lost in the middle of the run, at the worst moment of
        # a send: the page has taken a text and holds the tool's Enter (its
        # main thread stalls once per page), so the journal still says
        # pending. Only the key keeps its redelivery from sending it again.
        a_uids = [u for u in uids if sessions[u] == "machine-a"]
        owner = {p: sessions[u] for u in uids for p in chats[u]}
        wait_until(lambda: len(self.sandbox.received()) >= JOBS // 3, 300, what="a third of the messages")
        after = self.sandbox.last_seq()
        self.sandbox.config(stall_on="after-send", stall_ms=4000)

        def text_stalled_on_machine_a():
            texts = {}
            for e in self.sandbox.log():
                if e.get("kind") == "text":
                    texts[e["page"]] = e
                elif e.get("event") == "stall" and e["seq"] > after and owner[texts[e["page"]]["chat"]] == "machine-a":
                    return texts[e["page"]]

        taken = wait_until(text_stalled_on_machine_a, 120, step=0.05, what="a text send on machine a")
        tools, drivers = workers["machine-a"].kill_with_its_tools()
        killed_at = time.monotonic()
        self.sandbox.config(stall_on="")
        held = self.held_by(client, "machine-a")
        pending = self.pending_keys(a_uids, "machine-a")  # what the kill cut off mid-send
        cut_off = next(j["id"] for j in jobs if j["kind"] == "text" and j["message"] == taken["text"])
        print("killed machine-a's worker and its %d running tools (SIGKILL) %.1f s into the run, leaving %d "
              "ChromeDrivers; it held %s; pending in the journals: %s; %s was in the chat already" % (
                  len(tools), killed_at - started, len(drivers), ", ".join(sorted(held)), ", ".join(pending),
                  cut_off), flush=True)
        self.assertTrue(tools)
        self.assertIn(cut_off, pending)
        self.assertTrue(set(pending) <= set(held), (pending, held))

        # Started again once their visibility timeout has run out, the
        # worker puts the jobs it held back on its queue as it starts.
        time.sleep(max(0, max(held.values()) + VISIBILITY_TIMEOUT + 1 - time.time()))
        workers["machine-a"].start()
        back_at = time.monotonic()
        print("machine-a's worker started again %.1f s after the kill" % (back_at - killed_at), flush=True)

        wait_until(lambda: all(r.ready() for r in list(results.values()) + list(extra.values())), 420, step=0.5,
                   what="the queue to drain")
        elapsed = time.monotonic() - started
        ends = {job_id: r.get(propagate=False) for job_id, r in results.items()}

        # Every job sent or answered as a duplicate, every message once in its chat.
        for job in jobs:
            end = ends[job["id"]]
            self.assertIsInstance(end, dict, "job %s: %r" % (job["id"], end))
            self.assertIn(end["outcome"], ("sent", "duplicate"), end)
            self.assertEqual(end["machine"], sessions[job["user_id"]], end)
        received = self.sandbox.wait_received(JOBS + 1, timeout=30)
        for job in jobs:
            if job["kind"] == "text":
                same = [r for r in received if r == {"kind": "text", "chat": job["phone"], "text": job["message"]}]
            else:
                same = [r for r in received if r["kind"] == "file" and r["chat"] == job["phone"]
                        and r["name"] == os.path.basename(job["file"]) and r["sha256"] == job["sha256"]
                        and r["caption"] == job["message"]]
            self.assertEqual(len(same), 1, "job %s arrived %d times" % (job["id"], len(same)))
        self.assertEqual(len(received), JOBS + 1, received)  # the 60 and the late file

        # The jobs that the lost worker held came again; the text it cut off
        # after the page took it was found in the chat.
        redelivered = sorted(j for j, e in ends.items() if e["redelivered"])
        for job_id in redelivered:
            e = ends[job_id]
            print("redelivered: %s (user %s, %s) ended %s on attempt %d" % (
                job_id, e["user_id"], e["machine"], e["outcome"], e["attempt"]), flush=True)
        self.assertTrue(set(held) <= set(redelivered), (held, redelivered))
        self.assertEqual(ends[cut_off]["outcome"], "duplicate", ends[cut_off])
        others = set(redelivered) - set(held)
        if others:
            print("also redelivered, held past the visibility timeout by a live worker: %s" % ", ".join(sorted(others)))

        # The retry rules.
        failed, late = extra["invalid"].get(propagate=False), extra["late"].get(propagate=False)
        # A result unsubscribes from Redis when it is collected: while Redis runs.
        del results, extra
        gc.collect()
        self.assertIsInstance(failed, queue.JobFailed, failed)
        self.assertEqual((failed.args[0]["outcome"], failed.args[0]["retry"], failed.args[0]["attempt"]),
                         ("invalid_number", "pointless", 1))
        self.assertIsInstance(late, dict, late)
        self.assertEqual((late["outcome"], late["attempt"]), ("sent", 2), late)

        print("the %d sends took %.1f s (waits %s)" % (JOBS, elapsed, WAITS), flush=True)
        outage = back_at - killed_at
        for m in MACHINES:
            mine = [e for e in ends.values() if e["machine"] == m]
            span = max(e["finished"] for e in mine) - min(e["started"] for e in mine)
            active = span - (outage if m == "machine-a" else 0)
            sent = sum(e["outcome"] == "sent" for e in mine)
            print("%s: %d jobs, %d sent, in %.1f s%s: %.1f sends per minute; longest run %.1f s" % (
                m, len(mine), sent, span, " (%.1f s of it down)" % outage if m == "machine-a" else "",
                60 * sent / active, max(e["finished"] - e["started"] for e in mine)), flush=True)

        # The drivers of the killed runs were ended by later runs' clean-up.
        for pid in drivers:
            self.assertFalse(os.path.exists("/proc/%d" % pid) and is_chromedriver(pid),
                             "driver %d of a killed run is still running" % pid)

        # Nothing of the test is left running once it has stopped what it started.
        for w in workers.values():
            w.stop()
        queue.app.close()
        for m in MACHINES:
            kill_browsers(self.storage[m], under=True)
        self.end(self.redis)
        deadline = time.monotonic() + 15 * PATIENCE
        while marked_processes(marker.encode()) and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(marked_processes(marker.encode()), [])
        print("left running: nothing (no worker, Redis, ChromeDriver or Chrome of the test)", flush=True)

    def test_levels_of_recent_sends_are_recorded(self):
        """The example's periodic ask for the levels of a session's recent
        sends: one machine, one session, three chats whose levels the
        sandbox moves apart."""
        warnings.filterwarnings("ignore", "SelectableGroups", DeprecationWarning)
        self.scratch = self.new_storage_dir()
        marker = "QM_QUEUE_TEST=%s" % uuid.uuid4().hex
        marker_env = dict([marker.split("=", 1)], QUILLOMAT_WAITS="adaptive")
        redis_port, client = self.start_redis(marker_env)
        broker = "redis://127.0.0.1:%d/0" % redis_port
        machine = MACHINES[0]
        self.storage = {machine: self.new_storage_dir()}
        uid = fresh_user_id("l")
        chats = ["12025550%03d" % n for n in (111, 222, 333)]
        self.sandbox.config(contacts=[{"name": "Levels %s" % p, "phone": p} for p in chats], keep_sent=True,
                            levels={chats[0]: {"delivered_ms": 0, "read_ms": 0},
                                    chats[1]: {"delivered_ms": 0, "read_ms": None},
                                    chats[2]: {"delivered_ms": 0, "read_ms": None, "fail": [1]}})
        self.log_in({uid: machine}, marker_env)
        routes = os.path.join(self.scratch, "routes.json")
        with open(routes, "w") as f:
            json.dump({uid: machine}, f)
        settings = {"QUILLOMAT_BROKER": broker, "QUILLOMAT_ROUTES": routes, "QUILLOMAT_TOOL": tool_binary(),
                    "QUILLOMAT_QUEUE_RUNS": RUNS, "PYTHONPATH": str(EXAMPLE), "PYTHONDONTWRITEBYTECODE": "1"}
        worker = Worker(machine, tool_env(self.storage[machine], self.sandbox.port, dict(marker_env, **settings)),
                        self.scratch)
        self.workers = {machine: worker}
        worker.start()
        queue = self.example_host(settings)

        jobs = {}
        for n, chat in enumerate(chats):
            job = queue.send.apply_async(kwargs={"user_id": uid, "phone": chat, "message": "levels %d" % n})
            self.assertEqual(job.get(timeout=120)["outcome"], "sent")
            jobs[job.id] = ("read", "delivered", "failed")[n]
        self.assertEqual(set(client.zrange(queue.recent_key(uid), 0, -1)), {k.encode() for k in jobs})

        # What the beat does every period, here once: the levels job goes to
        # the session's machine.
        time.sleep(0.5)  # the sandbox's first tick
        self.assertEqual(queue.ask_levels.apply().get(), [uid])
        recorded = wait_until(lambda: len(queue.levels_of(uid)) == 3 and queue.levels_of(uid), 60,
                              what="the levels to be recorded")
        self.assertEqual({k: v["level"] for k, v in recorded.items()}, jobs)
        # Read and failed do not change any more: only the delivered one is
        # asked about again.
        self.assertEqual([k.decode() for k in client.zrange(queue.recent_key(uid), 0, -1)],
                         [k for k, level in jobs.items() if level == "delivered"])
        # Nothing was sent by asking.
        self.assertEqual(len(self.sandbox.received()), 3)

    def test_incoming_messages_are_stored_then_acknowledged(self):
        """The example's periodic read of what came in: each message stored
        in Redis once, acknowledged only after the store, so that the next
        read hands over only what is new."""
        warnings.filterwarnings("ignore", "SelectableGroups", DeprecationWarning)
        self.scratch = self.new_storage_dir()
        marker = "QM_QUEUE_TEST=%s" % uuid.uuid4().hex
        marker_env = dict([marker.split("=", 1)], QUILLOMAT_WAITS="adaptive")
        redis_port, client = self.start_redis(marker_env)
        machine = MACHINES[0]
        self.storage = {machine: self.new_storage_dir()}
        uid = fresh_user_id("i")
        chat, name = "12025550444", "Inbox 444"
        self.sandbox.config(contacts=[{"name": name, "phone": chat}], incoming=[
            {"chat": chat, "text": "STOP", "time": "09:01"}, {"chat": chat, "text": "wrong number", "time": "09:02"}])
        self.log_in({uid: machine}, marker_env)
        routes = os.path.join(self.scratch, "routes.json")
        with open(routes, "w") as f:
            json.dump({uid: machine}, f)
        settings = {"QUILLOMAT_BROKER": "redis://127.0.0.1:%d/0" % redis_port, "QUILLOMAT_ROUTES": routes,
                    "QUILLOMAT_TOOL": tool_binary(), "QUILLOMAT_QUEUE_RUNS": RUNS, "PYTHONPATH": str(EXAMPLE),
                    "PYTHONDONTWRITEBYTECODE": "1"}
        worker = Worker(machine, tool_env(self.storage[machine], self.sandbox.port, dict(marker_env, **settings)),
                        self.scratch)
        self.workers = {machine: worker}
        worker.start()
        queue = self.example_host(settings)

        # What the beat does every period, here by hand: the inbox job goes
        # to the session's machine, which stores, then acknowledges.
        self.assertEqual(queue.ask_inbox.apply().get(), [uid])
        stored = wait_until(lambda: len(queue.incoming_of(uid)) == 2 and queue.incoming_of(uid), 60 * PATIENCE,
                            what="the two messages to be stored")
        # A contact the session never wrote to: found by its unread badge,
        # named as its row shows it.
        self.assertEqual(sorted((e["chat"], e["chat_kind"], e["text"]) for e in stored.values()),
                         [(name, "name", "STOP"), (name, "name", "wrong number")])
        self.assertEqual({k: e["id"] for k, e in stored.items()}, {k: k for k in stored})

        # Acknowledged: the next read hands over only the new message.
        self.sandbox.config(incoming=[{"chat": chat, "text": "STOP", "time": "09:01"},
                                      {"chat": chat, "text": "wrong number", "time": "09:02"},
                                      {"chat": chat, "text": "sorry, my mistake", "time": "09:03"}])
        # The page shows it at its next poll: a read before that finds nothing
        # new, and the message comes with a later one. Acknowledged ones never
        # come again, so the stores add up to the one new message.
        stores = []
        while sum(r["stored"] for r in stores) < 1 and len(stores) < 5:
            stores.append(queue.inbox.apply_async(kwargs={"user_id": uid}).get(timeout=120 * PATIENCE))
        print("inbox reads until the new message: %s" % stores, flush=True)
        self.assertEqual(([r["outcome"] for r in stores], sum(r["stored"] for r in stores)),
                         (["checked"] * len(stores), 1), stores)
        self.assertEqual(sorted(e["text"] for e in queue.incoming_of(uid).values()),
                         ["STOP", "sorry, my mistake", "wrong number"])
        # Nothing was sent by reading.
        self.assertEqual(self.sandbox.received(), [])


if __name__ == "__main__":
    unittest.main()
