"""Sends through quillomat from a Celery job queue, with Redis as the broker.

Every machine that holds sessions runs one worker on its own queue, named
after the machine, with the tool's settings in its environment:

    QUILLOMAT_BROKER=redis://queue-host:6379/0 WHATSAPP_STORAGE_DIR=/var/lib/quillomat \\
        celery -A quillomat_queue worker -Q machine-a -n machine-a@%h -P threads -c 4

A session's browser profile and send journal lie on one machine, so the host
queues each user id's jobs on the queue of the machine that holds it (the
table in QUILLOMAT_ROUTES, which the host owns):

    job = send.delay(user_id="42", phone="9876543210", message="Order 17 shipped")
    job.get()   # the run's `result` event; JobFailed if nothing was sent

The job's id is the tool's --idempotency-key: a job delivered twice (its
worker was lost, or it ran past the visibility timeout) is sent once.

What became of the messages: one Celery beat for the whole deployment

    QUILLOMAT_BROKER=redis://queue-host:6379/0 celery -A quillomat_queue beat

(with one worker, on any machine, also consuming the queue "levels":
-Q machine-a,levels) asks every session with messages of the last day, every LEVELS_EVERY
seconds, for their delivery levels (--delivery-of, by job id) and records
each in Redis, in the hash quillomat:levels:{user_id} (job id -> {"level",
"checked"}, with "reason" for `unknown`):

    levels_of("42")   # {"<job id>": {"level": "read", "checked": ...}, ...}

What came back: the same beat, every INBOX_EVERY seconds, has each session
read its chats (--inbox) on its own machine and stores each incoming
message in the hash quillomat:inbox:{user_id} (message id -> its `incoming`
event), then acknowledges what it stored:

    incoming_of("42")  # {"<message id>": {"chat": ..., "text": ..., "reply_to": "<job id>" or None, ...}}

A worker feeds each session's jobs to one long-lived `quillomat --jobs -`
run (one browser attach for many sends), kept open while jobs arrive and
closed after QUILLOMAT_BATCH_IDLE seconds without one. Its threads share
those runs, so the worker runs with the threads pool (-P threads); with
QUILLOMAT_QUEUE_RUNS=single every job is a run of its own, as a prefork
pool needs (two processes' runs of one session would wait for each other's
session lock).
"""
import base64
import collections
import json
import os
import subprocess
import threading
import time

from celery import Celery, signals
from celery.concurrency.thread import TaskPool as ThreadsPool

BROKER = os.environ.get("QUILLOMAT_BROKER", "redis://127.0.0.1:6379/0")
TOOL = os.environ.get("QUILLOMAT_TOOL", "quillomat")
ROUTES = os.environ.get("QUILLOMAT_ROUTES", os.path.join(os.path.dirname(os.path.abspath(__file__)), "routes.json"))
# A job is redelivered this many seconds after its worker took it if no
# worker acknowledged it by then, even when the worker is alive and still
# running it. So it must exceed the longest hold: a retry's countdown (the
# worker keeps the job unacknowledged till then), the session lock wait
# (300 s), a login (90 s + 120 s) and the send.
VISIBILITY_TIMEOUT = int(os.environ.get("QUILLOMAT_VISIBILITY_TIMEOUT", "3600"))
RUN_LIMIT = 900          # s; then the tool gets SIGTERM and reports `interrupted`
SAFE_RETRIES, UNSAFE_RETRIES = 5, 3
# How often the levels are asked for (s). Each ask opens the session's
# chats and holds its lock, so sends wait for it: a few seconds for dozens
# of keys. Levels change over minutes and hours (the other phone comes
# online, its user reads), so asking more often only costs sends their
# time and makes the session busier than a person's would be.
LEVELS_EVERY = int(os.environ.get("QUILLOMAT_LEVELS_EVERY", "300"))
LEVELS_WINDOW = 24 * 3600  # s after its send that a message is asked about
LEVELS_PER_RUN = 200       # keys in one run at most, the latest first
# How often each session's chats are read for what came in (s): each read
# opens the chats with news and marks them read on the sender's phone.
INBOX_EVERY = int(os.environ.get("QUILLOMAT_INBOX_EVERY", "300"))
# Levels that do not change any more: no need to ask again.
FINAL_LEVELS = ("read", "failed", "unknown_key")
# "batch": a session's jobs go to one long-lived run; "single": a run a job.
RUNS = os.environ.get("QUILLOMAT_QUEUE_RUNS", "batch")
# Seconds a session's run waits for its next job before its input ends:
# short, since the open run holds the session lock that other runs of the
# session (a levels ask from another worker) wait for.
BATCH_IDLE = float(os.environ.get("QUILLOMAT_BATCH_IDLE", "2"))
# After these, the run goes on with its next job; after any other ending it
# is closed, since the tool may end the jobs after it the same way (a
# logout, the client open elsewhere, a restriction) and a new run starts
# afresh.
GOES_ON = ("sent", "duplicate", "checked")


def machine_of(user_id):
    """The queue of the machine that holds the session. Read for every job,
    so a session moved to another machine is routed there from then on."""
    with open(ROUTES, encoding="utf-8") as f:
        return json.load(f)[str(user_id)]


def route(name, args, kwargs, options, task=None, **kw):
    if name in ("quillomat_queue.send", "quillomat_queue.levels", "quillomat_queue.inbox"):
        return {"queue": machine_of(kwargs["user_id"] if "user_id" in kwargs else args[0])}
    if name in ("quillomat_queue.ask_levels", "quillomat_queue.ask_inbox"):
        return {"queue": "levels"}
    return None


class JobFailed(Exception):
    """The job ended without sending; args[0] is the last run's result."""


app = Celery("quillomat_queue", broker=BROKER, backend=BROKER)
app.conf.update(
    # Acknowledged when the job has ended, not when it is taken: a worker
    # that dies mid-job leaves it unacknowledged in Redis, and Kombu puts it
    # back on its queue once the visibility timeout has passed (checked
    # when a worker starts, and about every 100 s while one runs).
    task_acks_late=True,
    # A pool process that dies mid-job (SIGKILL, the OOM killer) while its
    # worker lives: the job is requeued at once instead of acknowledged as
    # failed. Its tool may live on, but the redelivered run waits for the
    # session lock and then finds the key in the journal.
    task_reject_on_worker_lost=True,
    # Take one job per pool process: a job waiting in a worker's buffer
    # counts against the visibility timeout and is stranded if it dies.
    worker_prefetch_multiplier=1,
    broker_transport_options={"visibility_timeout": VISIBILITY_TIMEOUT},
    task_track_started=True,
    task_routes=(route,),
    beat_schedule={"delivery-levels": {"task": "quillomat_queue.ask_levels", "schedule": LEVELS_EVERY},
                   "inbox": {"task": "quillomat_queue.ask_inbox", "schedule": INBOX_EVERY}},
)



@signals.worker_ready.connect
def wake_threads_pool(sender, **kwargs):
    """With the threads pool, Celery sends a finished job's acknowledgement
    (and so takes the next job) only when its event loop next wakes, which
    can be many seconds (celery/celery#6941): a timer wakes it often."""
    if isinstance(sender.pool, ThreadsPool):
        sender.timer.call_repeatedly(0.05, lambda: None)


_store = None


def store():
    """The broker's Redis, where the sent keys and their levels are kept."""
    global _store
    if _store is None:
        import redis
        _store = redis.Redis.from_url(BROKER, decode_responses=True)
    return _store


def recent_key(user_id):
    return "quillomat:recent:%s" % user_id   # sorted set: job id -> time of its send


def levels_key(user_id):
    return "quillomat:levels:%s" % user_id   # hash: job id -> JSON {level, checked[, reason]}


def inbox_key(user_id):
    return "quillomat:inbox:%s" % user_id    # hash: message id -> JSON of its `incoming` event


def incoming_of(user_id):
    """The session's incoming messages stored so far, by message id."""
    return {key: json.loads(value) for key, value in store().hgetall(inbox_key(user_id)).items()}


def levels_of(user_id):
    """The latest recorded level of each of the session's keys."""
    return {key: json.loads(value) for key, value in store().hgetall(levels_key(user_id)).items()}


def run_tool(args, on_event):
    """Runs the tool once with its status stream on a pipe; returns the
    `result` event (every run ends with one)."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen([TOOL, "--status-file", "/dev/fd/%d" % write_fd] + args, pass_fds=(write_fd,),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    limit = threading.Timer(RUN_LIMIT, proc.terminate)
    limit.start()
    result = None
    try:
        with os.fdopen(read_fd, encoding="utf-8") as lines:  # ends when the tool exits
            for line in lines:
                event = json.loads(line)
                if event["event"] == "result":
                    result = event
                else:
                    on_event(event)
    finally:
        limit.cancel()
        status = proc.wait()
    # No result at all: the tool was killed outright, maybe mid-send.
    return result or {"event": "result", "outcome": "unknown", "exit_status": status, "retry": "unsafe",
                      "error": "the run ended without a result event"}


class SessionRun:
    """One `--jobs -` run of a session, fed a line per job by this worker's
    threads. Each job's own `job` event (found by its line number) is its
    answer; the events without a line (a QR code, delivery levels) belong to
    the job in flight, the oldest unanswered one, as the tool does its
    lines in order."""

    def __init__(self, user_id):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            [TOOL, "--status-file", "/dev/fd/%d" % write_fd, "--user-id=%s" % user_id, "--jobs", "-"],
            pass_fds=(write_fd,), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        self.lock = threading.Lock()
        self.open = True           # takes jobs
        self.lines = 0
        self.waiting = collections.OrderedDict()  # line -> Slot, in the tool's order
        self.head_since = time.monotonic()        # when the job in flight became so
        self.idle_timer = None
        threading.Thread(target=self._read, args=(read_fd,), daemon=True).start()
        threading.Thread(target=self._watch, daemon=True).start()

    class Slot:
        def __init__(self, on_event):
            self.on_event, self.done, self.event = on_event, threading.Event(), None

    def submit(self, job, on_event):
        """Writes the job and waits for its `job` event; None when this run
        takes no more jobs (the caller opens another)."""
        with self.lock:
            if not self.open:
                return None
            if self.idle_timer:
                self.idle_timer.cancel()
                self.idle_timer = None
            self.lines += 1
            slot = self.waiting[self.lines] = self.Slot(on_event)
            if len(self.waiting) == 1:
                self.head_since = time.monotonic()
            try:
                self.proc.stdin.write((json.dumps(job) + "\n").encode())
                self.proc.stdin.flush()
            except OSError:  # the run has ended: its reader answers the slot
                self.open = False
        slot.done.wait()
        return slot.event

    def _read(self, read_fd):
        with os.fdopen(read_fd, encoding="utf-8") as lines:  # ends when the tool exits
            for line in lines:
                event = json.loads(line)
                if event["event"] == "result":  # the run's, not a job's
                    continue
                with self.lock:
                    if event["event"] != "job":
                        slot = next(iter(self.waiting.values()), None)
                    else:
                        slot = self.waiting.pop(event["line"], None)
                        self.head_since = time.monotonic()
                        if event["outcome"] not in GOES_ON:
                            self._close()
                        elif not self.waiting:
                            self._idle()
                if slot is None:
                    continue
                if event["event"] == "job":
                    slot.event = event
                    slot.done.set()
                else:
                    slot.on_event(event)
        status = self.proc.wait()
        with self.lock:
            self.open = False
            left, self.waiting = list(self.waiting.values()), collections.OrderedDict()
        # No `job` event: the tool was killed outright, maybe mid-send.
        for slot in left:
            slot.event = {"event": "job", "outcome": "unknown", "exit_status": status, "retry": "unsafe",
                          "error": "the run ended without the job's event"}
            slot.done.set()

    def _watch(self):
        """A job in flight past RUN_LIMIT ends the run (SIGTERM: the tool
        reports it `interrupted`), as a single run's limit does."""
        while self.proc.poll() is None:
            time.sleep(1)
            with self.lock:
                stuck = self.waiting and time.monotonic() - self.head_since > RUN_LIMIT
            if stuck:
                self.proc.terminate()

    def _idle(self):
        self.idle_timer = threading.Timer(BATCH_IDLE, self._close_if_idle)
        self.idle_timer.daemon = True
        self.idle_timer.start()

    def _close_if_idle(self):
        with self.lock:
            if not self.waiting:
                self._close()

    def _close(self):
        """No more jobs: the tool ends at the end of its input, once the
        jobs it has are done. Called with the lock held."""
        if self.open:
            self.open = False
            try:
                self.proc.stdin.close()
            except OSError:
                pass


_runs = {}  # user id -> this worker's SessionRun
_runs_lock = threading.Lock()


def batch_job(user_id, job, on_event):
    """The job's `job` event from the session's run, opening one if none
    takes jobs now."""
    while True:
        with _runs_lock:
            run = _runs.get(user_id)
            if run is None or not run.open:
                run = _runs[user_id] = SessionRun(user_id)
        event = run.submit(job, on_event)
        if event is not None:
            return event


@app.task(bind=True, name="quillomat_queue.send", max_retries=None)
def send(self, user_id, phone, message=None, file=None):
    def on_event(event):
        if event["event"] == "qr":  # the tool waits for the scan: the host shows this code now
            try:
                with open(event["path"], "rb") as f:
                    qr = base64.b64encode(f.read()).decode()
            except OSError:  # scanned (and deleted) already
                return
            self.update_state(state="QR", meta={"user_id": user_id, "renewal": event["renewal"], "jpeg_base64": qr})

    started = time.time()
    if RUNS == "batch":
        job = {"phone": phone, "key": self.request.id}
        if message is not None:
            # As --message reads it in a run of its own, so that both ways
            # send the same text.
            job["message"] = message.replace("\\n", "\n").replace("\\r", "\r")
        if file is not None:
            job["file"] = file
        result = batch_job(user_id, job, on_event)
    else:
        # One argument per option with its value after "=": a value that
        # begins with "-" stays a value.
        args = ["--user-id=%s" % user_id, "--phone=%s" % phone, "--idempotency-key=%s" % self.request.id]
        args += ["--message=%s" % message] if message is not None else []
        args += ["--file=%s" % file] if file is not None else []
        result = run_tool(args, on_event)
    info = self.request.delivery_info or {}
    result.update(job=self.request.id, user_id=str(user_id), machine=info.get("routing_key"),
                  attempt=self.request.retries + 1, redelivered=bool(info.get("redelivered")),
                  started=started, finished=time.time())

    if result["outcome"] in ("sent", "duplicate"):
        try:
            store().zadd(recent_key(user_id), {self.request.id: result["finished"]})
        except Exception:  # the send stands; only its levels go unasked
            pass
        return result
    if result["outcome"] == "login_required":
        # Nobody scanned the QR code (the "QR" state showed it): a rerun
        # would only wait for a scan again. The host asks the user to log
        # in and queues the job anew.
        raise JobFailed(result)
    retries = self.request.retries
    if result["retry"] == "safe" and retries < SAFE_RETRIES:
        raise self.retry(countdown=5 * 2 ** retries)  # 5, 10, 20, 40, 80 s
    if result["retry"] == "unsafe" and retries < UNSAFE_RETRIES:
        # It may have gone out. A retry keeps the job's id, so the same key:
        # the tool looks into the chat and sends only if it is not there.
        raise self.retry(countdown=5)
    raise JobFailed(result)  # pointless, or out of tries


@app.task(name="quillomat_queue.ask_levels")
def ask_levels():
    """The beat's task: a levels job for every session with recent sends,
    on its own machine's queue."""
    since = time.time() - LEVELS_WINDOW
    with open(ROUTES, encoding="utf-8") as f:
        user_ids = list(json.load(f))
    asked = []
    for user_id in user_ids:
        store().zremrangebyscore(recent_key(user_id), "-inf", since)
        if store().zcard(recent_key(user_id)):
            levels.delay(user_id=user_id)
            asked.append(user_id)
    return asked


@app.task(name="quillomat_queue.levels")
def levels(user_id):
    """Asks the session for the levels of its recent keys and records them.
    Nothing is sent; a run that fails is left to the next period."""
    keys = store().zrevrangebyscore(recent_key(user_id), "+inf", time.time() - LEVELS_WINDOW,
                                    start=0, num=LEVELS_PER_RUN)
    if not keys:
        return {}
    found = {}

    def on_event(event):
        if event["event"] == "delivery" and "key" in event:
            found[event["key"]] = {k: event[k] for k in ("level", "reason") if k in event}

    if RUNS == "batch":
        result = batch_job(user_id, {"delivery_of": keys}, on_event)
    else:
        result = run_tool(["--user-id=%s" % user_id] + ["--delivery-of=%s" % k for k in keys], on_event)
    checked = time.time()
    pipe = store().pipeline()
    for key, level in found.items():
        pipe.hset(levels_key(user_id), key, json.dumps(dict(level, checked=checked)))
        if level["level"] in FINAL_LEVELS:
            pipe.zrem(recent_key(user_id), key)
    pipe.execute()
    return {"outcome": result["outcome"], "levels": found}


def session_job(user_id, job, args, on_event):
    """A job that sends nothing, through the session's run (or a run of its
    own with QUILLOMAT_QUEUE_RUNS=single, as `args`)."""
    if RUNS == "batch":
        return batch_job(user_id, job, on_event)
    return run_tool(["--user-id=%s" % user_id] + args, on_event)


@app.task(name="quillomat_queue.ask_inbox")
def ask_inbox():
    """The beat's task: an inbox job for every session, on its machine's queue."""
    with open(ROUTES, encoding="utf-8") as f:
        user_ids = list(json.load(f))
    for user_id in user_ids:
        inbox.delay(user_id=user_id)
    return user_ids


@app.task(name="quillomat_queue.inbox")
def inbox(user_id):
    """Stores what came in, then acknowledges it. Only what Redis holds is
    acknowledged: a worker lost in between leaves it to be handed over
    again, and storing it again under its id changes nothing."""
    found = {}

    def on_event(event):
        if event["event"] == "incoming":
            found[event["id"]] = event

    result = session_job(user_id, {"inbox": True}, ["--inbox"], on_event)
    if result["outcome"] != "checked":
        return {"outcome": result["outcome"], "stored": 0}
    # A run of jobs also lists them in the job's own event.
    for event in result.get("incoming", []):
        found.setdefault(event["id"], event)
    if found:
        store().hset(inbox_key(user_id), mapping={key: json.dumps(event) for key, event in found.items()})
    ack = session_job(user_id, {"inbox_ack": result["cursor"]}, ["--inbox-ack=%s" % result["cursor"]],
                      lambda event: None)
    return {"outcome": ack["outcome"], "stored": len(found)}
