"""Sends through quillomat from a Celery job queue, with Redis as the broker.

Every machine that holds sessions runs one worker on its own queue, named
after the machine, with the tool's settings in its environment:

    QUILLOMAT_BROKER=redis://queue-host:6379/0 WHATSAPP_STORAGE_DIR=/var/lib/quillomat \\
        celery -A quillomat_queue worker -Q machine-a -n machine-a@%h -c 4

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
"""
import base64
import json
import os
import subprocess
import threading
import time

from celery import Celery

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
# Levels that do not change any more: no need to ask again.
FINAL_LEVELS = ("read", "failed", "unknown_key")


def machine_of(user_id):
    """The queue of the machine that holds the session. Read for every job,
    so a session moved to another machine is routed there from then on."""
    with open(ROUTES, encoding="utf-8") as f:
        return json.load(f)[str(user_id)]


def route(name, args, kwargs, options, task=None, **kw):
    if name in ("quillomat_queue.send", "quillomat_queue.levels"):
        return {"queue": machine_of(kwargs["user_id"] if "user_id" in kwargs else args[0])}
    if name == "quillomat_queue.ask_levels":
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
    beat_schedule={"delivery-levels": {"task": "quillomat_queue.ask_levels", "schedule": LEVELS_EVERY}},
)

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

    # One argument per option with its value after "=": a value that
    # begins with "-" stays a value.
    args = ["--user-id=%s" % user_id, "--phone=%s" % phone, "--idempotency-key=%s" % self.request.id]
    args += ["--message=%s" % message] if message is not None else []
    args += ["--file=%s" % file] if file is not None else []
    started = time.time()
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

    result = run_tool(["--user-id=%s" % user_id] + ["--delivery-of=%s" % k for k in keys], on_event)
    checked = time.time()
    pipe = store().pipeline()
    for key, level in found.items():
        pipe.hset(levels_key(user_id), key, json.dumps(dict(level, checked=checked)))
        if level["level"] in FINAL_LEVELS:
            pipe.zrem(recent_key(user_id), key)
    pipe.execute()
    return {"outcome": result["outcome"], "levels": found}
