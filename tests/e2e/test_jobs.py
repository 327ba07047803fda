"""Many jobs in one run (--jobs): a hundred texts and files over one
browser, each with its own result; jobs fed one at a time through a pipe.
test_jobs_logout.py has a logout in the middle of a batch."""

import collections
import json
import os
import subprocess
import time
import unittest

from harness import PATIENCE, SharedSessionCase

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
    {"name": "Bilal Khan", "phone": "919812345678", "time": "09:12"},
    {"name": "Chen Wei", "phone": "14155550123", "time": "Yesterday"},
    {"name": "Dana Cruz", "phone": "447700900123", "time": "Monday"},
    {"name": "Emeka Obi", "phone": "2348031234567", "time": "Sunday"},
]
# Not saved: the search finds no row, the chat's address is loaded.
BY_ADDRESS = ["4915112345678", "33612345678"]
INVALID = "15550000000"
ADAPTIVE = {"QUILLOMAT_WAITS": "adaptive"}


def batch(scratch, count=100, prefix="b"):
    """`count` lines: texts and files (every fifth job) to the five contacts
    and the two unsaved numbers, one invalid number, two malformed lines.
    Returns (lines, what each valid job must deliver by line number)."""
    numbers = [c["phone"] for c in CONTACTS] + BY_ADDRESS
    lines, expected = [], {}
    for n in range(1, count + 1):
        key = "%s-%d" % (prefix, n)
        if n == 17:
            lines.append('{"phone": "%s", "message": "broken"' % numbers[0])  # cut short
            continue
        if n == 58:
            lines.append(json.dumps({"phone": numbers[1], "message": "x", "key": key, "when": "now"}))
            continue
        if n == 33:
            lines.append(json.dumps({"phone": INVALID, "message": "nobody", "key": key}))
            continue
        phone = numbers[n % len(numbers)]
        text = "%s job %d" % (prefix, n)
        if n % 5 == 0:
            path = os.path.join(scratch, "%s-%d.txt" % (prefix, n))
            with open(path, "w") as f:
                f.write("file of job %d\n" % n)
            lines.append(json.dumps({"phone": phone, "file": path, "message": text, "key": key}))
            expected[n] = ("file", phone, text, os.path.basename(path))
        else:
            lines.append(json.dumps({"phone": phone, "message": text, "key": key}))
            expected[n] = ("text", phone, text, None)
    return lines, expected


def delivered(received):
    """What the sandbox got, as (kind, chat, text, file name) with a count."""
    out = collections.Counter()
    for r in received:
        if r["kind"] == "text":
            out[("text", r["chat"], r["text"], None)] += 1
        else:
            out[("file", r["chat"], r.get("caption", ""), r["name"])] += 1
    return out


class JobsCase(SharedSessionCase):

    def setUp(self):
        super().setUp()
        # Quick status marks: each job waits for its own, and the wait for
        # a mark is not what these tests are about.
        self.reset_sandbox(contacts=CONTACTS, invalid_numbers=[INVALID], status_delay_ms=50)
        self.stream = os.path.join(self.scratch, "status.jsonl")

    def write_jobs(self, lines):
        path = os.path.join(self.scratch, "jobs.jsonl")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path

    def events(self, name):
        with open(self.stream) as f:
            return [e for e in map(json.loads, f) if e["event"] == name]

    def run_jobs(self, path, timeout=600, **kw):
        return self.run_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream,
                             extra_env=ADAPTIVE, timeout=timeout, **kw)

    def assert_once_each(self, expected):
        got = delivered(self.sandbox.received())
        want = collections.Counter(expected.values())
        self.assertEqual(got, want)


class JobsTest(JobsCase):

    def test_a_hundred_jobs_in_one_run(self):
        lines, expected = batch(self.scratch)
        started = time.monotonic()
        res = self.run_jobs(self.write_jobs(lines))
        took = time.monotonic() - started
        self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
        self.assert_once_each(expected)
        jobs = {e["line"]: e for e in self.events("job")}
        self.assertEqual(sorted(jobs), list(range(1, 101)))
        for n in expected:
            self.assertEqual(jobs[n]["outcome"], "sent", jobs[n])
            self.assertEqual(jobs[n]["sent"]["phone"], expected[n][1])
        self.assertEqual(jobs[33]["outcome"], "invalid_number")
        self.assertEqual(jobs[33]["number"], "invalid")
        for n, field in ((17, "not JSON"), (58, 'field "when" is no job field')):
            self.assertEqual(jobs[n]["outcome"], "usage_error")
            self.assertIn("line %d: " % n, jobs[n]["error"])
            self.assertIn(field, jobs[n]["error"])
        result = self.events("result")[-1]
        self.assertEqual(result["outcome"], "done")
        self.assertEqual(result["jobs"], 100)
        self.assertEqual(result["counts"], {"sent": 97, "invalid_number": 1, "usage_error": 2})
        # One attach, one driver: the run's own lines name each job.
        self.assertEqual(res.stdout.count("Job "), 100)
        self.assertIn("Job 58 (key b-58):\n", res.stdout)
        self.assertEqual(len(self.events("start")), 1)
        print("\n100 jobs in %.1f s" % took)

        # The same file again: every job answers from the journal, nothing
        # is sent twice.
        res = self.run_jobs(self.write_jobs(lines))
        self.assertEqual(res.status, 0, res.stderr)
        self.assert_once_each(expected)
        counts = self.events("result")[-1]["counts"]
        self.assertEqual(counts["duplicate"], 97)

    def test_jobs_through_a_pipe_each_result_before_the_next_job(self):
        run = self.start_tool("--user-id", self.user_id, "--jobs", "-", "--status-file", self.stream,
                              extra_env=ADAPTIVE, stdin=subprocess.PIPE)
        phones = [CONTACTS[0]["phone"], CONTACTS[1]["phone"], CONTACTS[0]["phone"]]
        for n, phone in enumerate(phones, 1):
            time.sleep(1)
            # Nothing of this job before its line is written.
            self.assertEqual(len(self.events("job")), n - 1)
            run.proc.stdin.write((json.dumps({"phone": phone, "message": "piped %d" % n, "key": "p%d" % n})
                                  + "\n").encode())
            run.proc.stdin.flush()
            deadline = time.monotonic() + 60 * PATIENCE
            while len(self.events("job")) < n and time.monotonic() < deadline:
                time.sleep(0.05)
            job = self.events("job")[-1]
            self.assertEqual((job["line"], job["key"], job["outcome"]), (n, "p%d" % n, "sent"))
            self.assertEqual(self.sandbox.received()[-1]["text"], "piped %d" % n)
        run.proc.stdin.close()
        res = run.wait(60)
        self.assertEqual(res.status, 0, res.stderr)
        self.assertEqual(self.events("result")[-1]["counts"], {"sent": 3})
        # The third job's chat was the first's, not the one open before it.
        self.assertEqual([r["chat"] for r in self.sandbox.received()], phones)


if __name__ == "__main__":
    unittest.main()
