"""A logout from the phone in the middle of a run of jobs: the jobs not
done end login_required once the scan wait runs out, and the same file
sends the rest once after a scan. A file of its own: most of its time is
the tool's scan wait, which leaves the cores to the other files."""

import os
import time
import unittest

from harness import PATIENCE
from test_jobs import ADAPTIVE, JobsCase, batch


class JobsLogoutTest(JobsCase):

    def test_a_logout_in_the_middle_of_a_batch(self):
        lines, expected = batch(self.scratch, count=12, prefix="l")
        path = self.write_jobs(lines)
        run = self.start_tool("--user-id", self.user_id, "--jobs", path, "--status-file", self.stream,
                              extra_env=ADAPTIVE)
        self.assertTrue(run.wait_for_output("Job 5 (key l-5):", timeout=120), run.stdout())
        self.sandbox.config(logout=1)
        # The class's other tests need the session logged in again.
        self.addCleanup(lambda: self.sandbox.scan())
        # Nobody scans: the QR image is shown for the scan wait, then the
        # jobs not done end login_required.
        qr = self.path("QR_%s.jpg" % self.user_id)
        deadline = time.monotonic() + 60 * PATIENCE
        while not os.path.exists(qr) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(os.path.exists(qr), run.stdout())
        res = run.wait(300)
        self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
        jobs = {e["line"]: e for e in self.events("job")}
        self.assertEqual(sorted(jobs), list(range(1, 13)))
        sent = [n for n, e in jobs.items() if e["outcome"] == "sent"]
        stopped = [n for n, e in jobs.items() if e["outcome"] == "login_required"]
        self.assertTrue(sent and stopped, jobs)
        self.assertEqual(max(sent) + 1, min(stopped))
        self.assertTrue(all(jobs[n]["retry"] == "safe" for n in stopped))
        # Exported once (later events are the page's renewals of the code).
        self.assertEqual([e["renewal"] for e in self.events("qr")][:1], [0])
        self.assertEqual(len([e for e in self.events("qr") if e["renewal"] == 0]), 1)
        self.assertFalse(os.path.exists(qr))
        self.assertEqual(self.events("result")[-1]["outcome"], "login_required")

        # Scanned again, the same file sends the rest once.
        self.sandbox.scan()
        res = self.run_jobs(path)
        self.assertEqual(res.status, 0, res.stdout[-3000:] + res.stderr)
        self.assert_once_each(expected)


if __name__ == "__main__":
    unittest.main()
