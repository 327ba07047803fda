"""examples/host.php, Debian's php-cli host, against the real binary and the
sandbox: the QR image shown at each renewal while the run waits for the
scan, a text passed through an argument vector, the send stopped once it
went out and its retry with the same key answered as a duplicate."""

import os
import shutil
import subprocess
import threading
import time
import unittest

from harness import PATIENCE, REPO, E2ETestCase, fresh_user_id, kill_browsers, tool_binary, tool_env
from test_host_protocol import ASHA, CONTACTS

# No shell may see it: a shell would expand, split or strip any of these.
MESSAGE = "Order 17 shipped; $(touch pwned) `id` \"quoted\" 'single' * \\ |"


class PhpHostTest(E2ETestCase):

    def test_php_host(self):
        php = shutil.which("php")
        self.assertIsNotNone(php, "php-cli is missing: run scripts/setup.sh linux")
        self.sandbox.config(contacts=CONTACTS, qr_refresh_s=2)
        storage = self.new_storage_dir()
        uid = fresh_user_id()
        qr = os.path.join(storage, "QR_%s.jpg" % uid)
        host = subprocess.Popen([php, str(REPO / "examples" / "host.php"), "--tool", tool_binary(),
                                 "--user-id", uid, "--phone", ASHA, "--message", MESSAGE, "--key", "order-17",
                                 "--batch", "2"],
                                env=tool_env(storage, self.sandbox.port), cwd=storage,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lines, err = [], []
        readers = [threading.Thread(target=lambda: lines.extend(iter(host.stdout.readline, "")), daemon=True),
                   threading.Thread(target=lambda: err.append(host.stderr.read()), daemon=True)]
        for t in readers:
            t.start()
        try:
            # The host prints each renewal while the tool still waits: scan
            # only after the second code was shown.
            deadline = time.monotonic() + 90 * PATIENCE
            while not any("(renewal 1)" in line for line in lines) and host.poll() is None:
                self.assertLess(time.monotonic(), deadline, lines)
                time.sleep(0.1)
            self.assertTrue(self.sandbox.scan(), lines)
            host.wait(180)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
            kill_browsers(storage, under=True)
            for t in readers:
                t.join(5)
            host.stdout.close()
            host.stderr.close()
        out = "".join(lines)
        self.assertEqual(host.returncode, 0, out + "".join(err))
        shown = [line for line in out.splitlines() if line.startswith("Show the QR image")]
        self.assertGreaterEqual(len(shown), 2, out)
        self.assertEqual(shown, ["Show the QR image %s to the user (renewal %d)" % (qr, n)
                                 for n in range(len(shown))], out)
        self.assertEqual(out.splitlines()[len(shown):], [
            "init: outcome initialized, exit status 0, retry pointless",
            "send: outcome interrupted, exit status 143, retry unsafe step=delivery error=interrupted by SIGTERM",
            "retry: outcome duplicate, exit status 0, retry unsafe",
            "job 1: outcome sent, retry unsafe",
            "job 2: outcome sent, retry unsafe",
            "batch: outcome done, exit status 0, retry pointless",
            'batch counts: {"sent":2}'], out)
        self.assertEqual([r["text"] for r in self.sandbox.received() if r["kind"] == "text"],
                         [MESSAGE, MESSAGE + " (1/2)", MESSAGE + " (2/2)"])
        self.assertFalse(os.path.exists(os.path.join(storage, "pwned")))

    def test_tool_that_cannot_start(self):
        # proc_open of an argument vector fails in the child: no result
        # event, the host says so and ends, rather than waiting forever.
        res = subprocess.run(["php", str(REPO / "examples" / "host.php"), "--tool", "/nonexistent/quillomat",
                              "--user-id", "42", "--phone", ASHA, "--message", "x"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual((res.returncode, res.stdout), (1, ""), res.stderr)
        self.assertIn("init: no result", res.stderr)


if __name__ == "__main__":
    unittest.main()
