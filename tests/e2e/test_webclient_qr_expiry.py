"""A QR code that nobody scans: once the tool stops waiting for the scan,
the image the host shows would be a dead code, so it goes. The whole 120 s
wait is the behaviour here; the file runs beside the others."""

import os
import time
import unittest

from harness import PATIENCE, E2ETestCase


class QrExpiryTest(E2ETestCase):

    def test_qr_image_goes_when_the_scan_wait_runs_out(self):
        qr = self.path("QR_%s.jpg" % self.user_id)
        run = self.start_tool("--user-id", self.user_id)
        deadline = time.monotonic() + 90 * PATIENCE
        while not os.path.exists(qr) and run.proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        # Written whole while the code is live.
        with open(qr, "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9"))
        res = run.wait(200)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Login Check Timeout/Error: timed out after 120 s ")
        self.assertGreaterEqual(res.duration, 120)
        self.assertFalse(os.path.exists(qr), "the expired QR image is still there")
        with open(self.path("error_%s.png" % self.user_id), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertFalse(os.path.exists(self.path("whatsapp_login_success_%s.txt" % self.user_id)))


if __name__ == "__main__":
    unittest.main()
