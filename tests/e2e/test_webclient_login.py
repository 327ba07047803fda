"""The login of a new session through the real binary: the QR image the host
shows its user, its renewal, the scan and the login marker."""

import os
import struct
import time
import unittest

from harness import PATIENCE, E2ETestCase, alive, browsers_for_profile, driver_of

CANVAS_SIZE = (264, 264)  # the sandbox's QR canvas, in CSS pixels at scale 1


def jpeg_frame(data):
    """(width, height, components) from the SOF0/SOF2 header of a whole JPEG."""
    if not (data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9")):
        raise AssertionError("no SOI/EOI markers: %r...%r" % (data[:4], data[-4:]))
    i = 2
    while i + 4 <= len(data):
        if data[i] != 0xFF:
            raise AssertionError("no marker at offset %d" % i)
        kind = data[i + 1]
        if kind == 0xFF:  # fill byte
            i += 1
            continue
        (length,) = struct.unpack(">H", data[i + 2:i + 4])
        if kind in (0xC0, 0xC2):
            height, width, components = struct.unpack(">HHB", data[i + 5:i + 10])
            return width, height, components
        if kind == 0xDA:
            break
        i += 2 + length
    raise AssertionError("no SOF0/SOF2 header before the scan data")


class LoginTest(E2ETestCase):

    def wait_for_file(self, path, run, timeout=60, differs_from=None):
        deadline = time.monotonic() + timeout * PATIENCE
        while time.monotonic() < deadline and run.proc.poll() is None:
            try:
                with open(path, "rb") as f:
                    data = f.read()
                if data and data != differs_from:
                    return data
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        self.fail("%s did not %s; stdout:\n%s" % (
            path, "appear" if differs_from is None else "change", run.stdout()))

    def test_new_session_exports_renewed_qr_then_logs_in(self):
        self.sandbox.config(qr_refresh_s=2)
        qr = self.path("QR_%s.jpg" % self.user_id)
        marker = self.path("whatsapp_login_success_%s.txt" % self.user_id)
        run = self.start_tool("--user-id", self.user_id)

        first = self.wait_for_file(qr, run)
        self.assertEqual(jpeg_frame(first), CANVAS_SIZE + (3,))
        self.assertFalse(os.path.exists(marker), "no login yet")
        # The page renews its code while the tool waits for the scan; the
        # host must be shown the current one.
        renewed = self.wait_for_file(qr, run, timeout=8, differs_from=first)
        self.assertEqual(jpeg_frame(renewed), CANVAS_SIZE + (3,))
        self.assertEqual(len(self.sandbox.scan()), 1)

        res = run.wait(60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        out = res.stdout
        order = ["Checking login status...", "Canvas detected. Waiting for it to settle...",
                 "QR Scan Required. Please scan the QR code in the browser.", "Waiting for login...",
                 "Login successful.", "Session initialized successfully."]
        self.assert_in_order(out, [s + "\n" for s in order])
        self.assertFalse(os.path.exists(qr), "the QR image goes once the scan is confirmed")
        with open(marker, "rb") as f:
            self.assertEqual(f.read(), b"success")

        # Logged in already: no QR, and the marker is written again.
        os.remove(marker)
        res = self.run_tool("--user-id", self.user_id, timeout=60)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertIn("Session initialized successfully.\n", res.stdout)
        self.assertNotIn("QR Scan Required", res.stdout)
        self.assertFalse(os.path.exists(qr))
        with open(marker, "rb") as f:
            self.assertEqual(f.read(), b"success")


    def test_page_that_never_shows_a_login_state(self):
        # The client stays on its start-up screen: neither a QR code nor a
        # chat list ever shows. The whole 90 s wait is the behaviour here.
        self.sandbox.config(login_state="never")
        run = self.start_tool("--user-id", self.user_id)
        driver = driver_of(run)
        self.assertIsNotNone(driver, run.stdout())
        res = run.wait(200)
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        self.assertRegex(res.stdout, r"(?m)^Checking login status\.\.\.\n"
                                     r"Login Check Timeout/Error: no match for search_xpath \(the search box\) "
                                     r"within 90 s, nor for .+\nStopping chromedriver service to release "
                                     r"connection\.\.\.\n")
        self.assertGreaterEqual(res.duration, 90)
        for line in ("Canvas detected", "QR Scan Required", "Login successful.", "Session initialized"):
            self.assertNotIn(line, res.stdout)
        with open(self.path("error_%s.png" % self.user_id), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        for name in ("whatsapp_login_success_%s.txt", "whatsapp_message_sent_success_%s.txt", "QR_%s.jpg"):
            self.assertFalse(os.path.exists(self.path(name % self.user_id)), name)
        self.assertFalse(alive(driver), "ChromeDriver %d outlived the run" % driver)
        # The browser stays for the next run.
        self.assertTrue(browsers_for_profile(self.profile_dir()))


if __name__ == "__main__":
    unittest.main()
