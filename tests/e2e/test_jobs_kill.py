"""A jobs run killed outright (SIGKILL) at five moments, and rerun with the
same file each time: every message arrives exactly once in the end."""

import collections
import json
import os
import time
import unittest

from harness import PATIENCE, SharedSessionCase
from test_jobs import ADAPTIVE, CONTACTS, INVALID, batch, delivered


class KilledJobsTest(SharedSessionCase):

    # The status marks come quickly: the moments are what this test is about,
    # and five hundred sends take their time.
    SANDBOX = {"contacts": CONTACTS, "invalid_numbers": [INVALID], "status_delay_ms": 50}

    def setUp(self):
        super().setUp()
        self.reset_sandbox(**self.SANDBOX)

    def stalls(self):
        return [e for e in self.sandbox.log() if e.get("event") == "stall"]

    def test_killed_at_five_moments_then_rerun(self):
        # Each moment: how to get there, and when to kill.
        moments = [
            ("before the first job", {}, lambda run: self.wait_until(
                lambda: "Attached to existing browser session." in run.stdout()
                or "Connected to new browser session." in run.stdout())),
            ("mid-paste", {"stall_on": "composer-click", "stall_ms": 4000},
             lambda run: self.wait_until(lambda: self.stalls())),
            ("just after an Enter", {"stall_on": "after-send", "stall_ms": 4000},
             lambda run: self.wait_until(lambda: self.stalls())),
            ("between jobs", {}, lambda run: run.wait_for_output("Job 41 (key", timeout=240)),
            # Job 25 sends a file: killed right after its send click.
            ("during a file's upload", {}, lambda run: self.wait_until(
                lambda: "Job 25 (key" in run.stdout()
                and "Dispatching..." in run.stdout().split("Job 25 (key")[-1])),
        ]
        for i, (moment, config, ready) in enumerate(moments):
            with self.subTest(moment=moment):
                self.reset_sandbox(**self.SANDBOX)
                lines, expected = batch(self.scratch, prefix="k%d" % i)
                path = os.path.join(self.scratch, "jobs-%d.jsonl" % i)
                with open(path, "w") as f:
                    f.write("\n".join(lines) + "\n")
                args = ("--user-id", self.user_id, "--jobs", path)
                if config:
                    # The stall comes once per configuration: in the first
                    # job that reaches it.
                    self.sandbox.config(**config)
                run = self.start_tool(*args, extra_env=ADAPTIVE)
                self.assertTrue(ready(run), run.stdout()[-2000:])
                run.kill()
                if config:
                    self.sandbox.config(stall_on="")
                    time.sleep(config["stall_ms"] / 1000)  # the page is itself again
                res = self.run_tool(*args, extra_env=ADAPTIVE, timeout=600)
                self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
                self.assertEqual(delivered(self.sandbox.received()), collections.Counter(expected.values()))

    def wait_until(self, condition, timeout=240):
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.02)
        return False


if __name__ == "__main__":
    unittest.main()
