#!/usr/bin/env python3
"""A host of quillomat, in the Python standard library: it initialises a
session, shows where the QR image is each time it renews (or, linking by
the account's number, the pairing code to enter on the phone), sends a text with
an idempotency key, retries once after a simulated crash, and prints the
outcomes; with --batch N it then sends N more texts as one run of jobs, fed
through the tool's standard input, and prints each job's result as it comes.
With --inbox it instead prints each message the chats received that it has
not acknowledged, and acknowledges them once printed.
The tool's settings (WHATSAPP_STORAGE_DIR, ...) come from the environment.

    examples/host.py --tool build/release/quillomat --user-id 42 \
        --phone 9876543210 --message 'Order 17 shipped' --key order-17 --batch 3 \
        [--link-phone 9123456789]
    examples/host.py --tool build/release/quillomat --user-id 42 --inbox
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import uuid


def run(tool, args, on_event=lambda event, proc: None, jobs=None):
    """Runs the tool once; returns its `result` (every run ends with one).
    `jobs`: the lines of a run of jobs, written to its standard input."""
    with tempfile.TemporaryDirectory() as scratch:
        if os.name == "posix":  # a pipe: events arrive as they happen
            read_fd, write_fd = os.pipe()
            path, pass_fds = "/dev/fd/%d" % write_fd, (write_fd,)
        else:                   # elsewhere a file, read once the run ends
            path, pass_fds = os.path.join(scratch, "status.jsonl"), ()
        proc = subprocess.Popen([tool, "--status-file", path] + args, pass_fds=pass_fds,
                                stdin=subprocess.DEVNULL if jobs is None else subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if jobs is not None:
            # Beside the reading of the stream, which must not wait for it. A
            # worker could keep writing as its jobs come; the run ends at the
            # end of its input.
            def feed():
                with proc.stdin:
                    for job in jobs:
                        proc.stdin.write((json.dumps(job) + "\n").encode())
                        proc.stdin.flush()
            threading.Thread(target=feed, daemon=True).start()
        if pass_fds:
            os.close(write_fd)
            lines = os.fdopen(read_fd, encoding="utf-8")
        else:
            proc.wait()
            lines = open(path, encoding="utf-8")
        result = None
        with lines:
            for line in lines:
                event = json.loads(line)
                if event["event"] == "result":
                    result = event
                else:
                    on_event(event, proc)
        proc.wait()
    return result


def show(what, result):
    extra = "".join(" %s=%s" % (k, result[k]) for k in ("step", "error", "warning") if k in result)
    print("%s: outcome %s, exit status %d, retry %s%s" % (
        what, result["outcome"], result["exit_status"], result["retry"], extra), flush=True)


def inbox(tool, session):
    """Prints what came in, then acknowledges it: only a message the host
    has stored (here: printed) may be taken, or a crash would lose it."""
    def on_incoming(event, proc):
        if event["event"] == "incoming":
            what = event["text"] if not event.get("media") else "[%s] %s" % (event["media"], event["text"])
            reply = " (reply to %s)" % event["reply_to"] if event["reply_to"] else ""
            print("incoming %s from %s at %s: %s%s" % (event["id"], event["chat"], event["time"], what, reply),
                  flush=True)

    result = run(tool, session + ["--inbox"], on_incoming)
    show("inbox", result)
    if result["outcome"] != "checked":
        return 1
    ack = run(tool, session + ["--inbox-ack", result["cursor"]])
    show("ack", ack)
    if ack["outcome"] != "checked":
        return 1
    print("acknowledged %d of %d" % (ack["counts"]["taken"], result["counts"]["messages"]), flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", default="quillomat")
    ap.add_argument("--user-id", required=True)
    ap.add_argument("--phone")
    ap.add_argument("--message")
    ap.add_argument("--inbox", action="store_true", help="print what came in, then acknowledge it")
    ap.add_argument("--key", default=None, help="idempotency key (default: a new one)")
    ap.add_argument("--batch", type=int, default=0, help="then send this many texts as one run of jobs")
    ap.add_argument("--link-phone", default=None, help="link by a pairing code for this account number")
    a = ap.parse_args()
    session = ["--user-id", a.user_id]
    if a.inbox:
        return inbox(a.tool, session)
    if not a.phone or not a.message:
        ap.error("--phone and --message are required without --inbox")

    def on_login_event(event, proc):
        if event["event"] == "qr":
            print("Show the QR image %s to the user (renewal %d)" % (event["path"], event["renewal"]), flush=True)
        elif event["event"] == "pairing_code":
            print("Enter the code %s on the phone (renewal %d)" % (event["code"], event["renewal"]), flush=True)

    link = ["--link-phone", a.link_phone] if a.link_phone else []
    result = run(a.tool, session + link, on_login_event)
    show("init", result)
    if result["outcome"] != "initialized":
        return 1

    # The host "crashes" once the text has gone out: it stops the tool and
    # never learns the result. Its retry with the same key cannot send twice.
    key = a.key or str(uuid.uuid4())
    send = session + ["--phone", a.phone, "--message", a.message, "--idempotency-key", key]

    def crash_after_send(event, proc):
        if event["event"] == "sent":
            proc.send_signal(signal.SIGTERM)

    show("send", run(a.tool, send, crash_after_send))
    result = run(a.tool, send)
    show("retry", result)
    # What to do next, by outcome (see the README's table).
    if result["outcome"] not in ("sent", "duplicate"):
        return 1
    if not a.batch:
        return 0

    # Every job has a key of its own: the whole batch may be run again after
    # a crash, and each message still goes out once.
    jobs = [{"phone": a.phone, "message": "%s (%d/%d)" % (a.message, n, a.batch), "key": "%s-%d" % (key, n)}
            for n in range(1, a.batch + 1)]

    def on_job(event, proc):
        if event["event"] == "job":
            print("job %d: outcome %s, retry %s" % (event["line"], event["outcome"], event["retry"]), flush=True)

    result = run(a.tool, session + ["--jobs", "-"], on_job, jobs)
    show("batch", result)
    print("batch counts: %s" % json.dumps(result.get("counts", {}), sort_keys=True), flush=True)
    return 0 if result["outcome"] == "done" and result["counts"].get("sent", 0) == a.batch else 1


if __name__ == "__main__":
    sys.exit(main())
