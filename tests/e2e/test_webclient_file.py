"""File sends through the real binary on one logged-in sandbox browser:
content, type and caption as the page receives them (also of a 200 MiB
file and a FIFO), files that cannot be sent, and send buttons that go stale
or never go away."""

import hashlib
import os
import re
import threading
import time
import unittest

from harness import PATIENCE, SharedSessionCase

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
    {"name": "Bilal Khan", "phone": "919812345678", "time": "09:12"},
]
STALE = re.compile(r"^Stale element encountered for XPath: (.+)\. Retrying \(1/3\)\.\.\.$")
CONFIRMED = re.compile(r"^Message delivery confirmed in \d+\.\d\ds\.$", re.M)


class FileSendTest(SharedSessionCase):
    WAITS = "adaptive"  # the checks are not about the fixed pauses

    def setUp(self):
        super().setUp()
        self.sandbox.config(contacts=CONTACTS)
        self.marker = self.path("whatsapp_message_sent_success_%s.txt" % self.user_id)

    def make_file(self, name, data):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def send_file(self, path, caption=None, phone="919876543210", cwd=None):
        args = ["--user-id", self.user_id, "--phone", phone, "--file", path]
        if caption is not None:
            args += ["--message", caption]
        return self.run_tool(*args, timeout=120, cwd=cwd)

    def events(self, name):
        return [e for e in self.sandbox.log() if e.get("event") == name]

    def assert_sent(self, res):
        self.assertEqual(res.status, 0, res.stdout + res.stderr)
        # The tests share a page, so the chat may be open from a send before.
        self.assertRegex(res.stdout, r"(?m)^(Internal navigation success\.|The chat with \d+ is open already\.)$")
        with open(self.marker, "rb") as f:
            self.assertEqual(f.read(), b"success")
        self.assertRegex(res.stdout, CONFIRMED)
        self.assertNotIn("File Error", res.stdout)

    def test_file_reaches_the_chat_with_its_name_type_size_and_caption(self):
        data = os.urandom((1 << 20) - 256) + bytes(range(256))
        cases = [
            # shapes, file name, caption as given, caption received, type
            ("primary", "Q3 report.pdf", r"Quarterly report\nsee page 2", "Quarterly report\nsee page 2",
             "application/pdf"),
            ("alt", "notes.txt", "alt caption", "alt caption", "text/plain"),
            ("primary", "payload.qzx", None, "", "application/octet-stream"),
        ]
        for shapes, name, caption, want_caption, ctype in cases:
            with self.subTest(shapes=shapes, name=name):
                self.reset_sandbox(contacts=CONTACTS, shapes=shapes)
                if os.path.exists(self.marker):
                    os.remove(self.marker)
                self.make_file(name, data)
                # Given relative to the tool's working directory.
                res = self.send_file(name, caption, cwd=self.scratch)
                self.assert_sent(res)
                self.assertIn("File Dispatched and Sent.\n", res.stdout)
                self.assertEqual(caption is not None, "Pasting caption via ClipboardEvent...\n" in res.stdout)
                self.assertNotIn("Caption Box Error", res.stdout)
                self.assertEqual(self.sandbox.received(), [{
                    "kind": "file", "chat": "919876543210", "name": name, "type": ctype,
                    "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "caption": want_caption}])
                if caption is not None:
                    captions = [e for e in self.events("paste") if e.get("editor", "").startswith("caption")]
                    self.assertEqual([e["length"] for e in captions], [len(want_caption)])
                # The file input added for the paste is gone by the send.
                self.assertEqual([e["file_inputs"] for e in self.events("send-file")], [0])

    def unreadable_file(self):
        """A file that exists but cannot be opened for reading. Root reads any
        mode, so as root it is a link to a write-only kernel setting."""
        path = os.path.join(self.scratch, "locked report.pdf")
        if os.geteuid() == 0:
            os.symlink("/proc/sys/vm/drop_caches", path)
        else:
            self.make_file("locked report.pdf", b"secret")
            os.chmod(path, 0)
        with self.assertRaises(PermissionError):
            open(path, "rb").close()
        return path

    def peak_memory_kb(self, run):
        """Samples the tool's VmHWM until it exits; returns a list holding
        the last reading (VmHWM only grows; an exited process not yet reaped
        shows none) once the returned thread is joined."""
        peak_kb = []

        def sample():
            while run.proc.poll() is None:
                try:
                    with open("/proc/%d/status" % run.proc.pid) as f:
                        found = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")]
                except (OSError, ValueError):
                    found = []
                if found:
                    peak_kb[:] = found
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        return sampler, peak_kb

    def test_file_of_200_mib_arrives_whole_on_both_page_shapes_in_little_memory(self):
        path = os.path.join(self.scratch, "holiday video.mp4")
        digest = hashlib.sha256()
        with open(path, "wb") as f:
            for _ in range(200):
                chunk = os.urandom(1 << 20)
                digest.update(chunk)
                f.write(chunk)
        digest = digest.hexdigest()
        for shapes in ("primary", "alt"):
            with self.subTest(shapes=shapes):
                self.reset_sandbox(contacts=CONTACTS, shapes=shapes)
                run = self.start_tool("--user-id", self.user_id, "--phone", "919876543210", "--file", path,
                                      "--message", "the whole trip")
                sampler, peak_kb = self.peak_memory_kb(run)
                res = run.wait(180)
                sampler.join()
                self.assert_sent(res)
                got = self.sandbox.wait_received(1, timeout=60)
                self.assertEqual(got, [{
                    "kind": "file", "chat": "919876543210", "name": "holiday video.mp4", "type": "video/mp4",
                    "size": 200 << 20, "sha256": digest, "caption": "the whole trip"}])
                self.assertTrue(peak_kb, "no memory reading of the tool's process")
                self.assertLessEqual(peak_kb[0] / 1024, 15)

    def test_fifo_with_a_writer_is_sent_whole_and_its_copy_removed(self):
        data = os.urandom(3 << 20)
        fifo = os.path.join(self.scratch, "export.zip")
        os.mkfifo(fifo)

        def write():
            with open(fifo, "wb") as f:  # waits for the tool to open it
                f.write(data[:1 << 20])
                time.sleep(0.5)  # a quiet pipe is not at its end
                f.write(data[1 << 20:])

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        res = self.send_file(fifo, "piped")
        writer.join(5)
        self.assert_sent(res)
        got = self.sandbox.wait_received(1, timeout=30)
        self.assertEqual([(g["name"], g["type"], g["size"], g["sha256"], g["caption"]) for g in got],
                         [("export.zip", "application/zip", len(data), hashlib.sha256(data).hexdigest(), "piped")])
        self.assertEqual([n for n in os.listdir(self.storage_dir) if n.startswith(".quillomat-stream-")], [])

    def test_missing_unreadable_or_directory_sends_nothing(self):
        directory = os.path.join(self.scratch, "a folder")
        os.mkdir(directory)
        unreadable = self.unreadable_file()
        endless = "/dev/zero"
        for path in (os.path.join(self.scratch, "nothing-here.pdf"), directory, unreadable, endless):
            with self.subTest(path=os.path.basename(path)):
                self.reset_sandbox(contacts=CONTACTS)
                res = self.send_file(path, "a caption that must not go alone")
                self.assertEqual(res.status, 0, res.stdout + res.stderr)
                out = res.stdout
                self.assertNotIn("Pasting", out)
                self.assertIn("Done.\n", out)
                self.assertIn("Dynamic delivery verification timed out/failed: ", out)
                self.assertFalse(os.path.exists(self.marker))
                self.assertEqual(self.sandbox.received(), [])
                self.assertEqual(self.events("paste"), [])
                error_png = self.path("error_%s.png" % self.user_id)
                dom = self.path("error_dom.html")
                if path == unreadable:
                    self.assertRegex(out, r"(?m)^File Error: .*Permission denied")
                if path == endless:
                    self.assertRegex(out, r"(?m)^File Error: /dev/zero is not a regular file and gave more than ")
                    self.assertLess(res.duration, 60 * PATIENCE)
                    self.assertEqual([n for n in os.listdir(self.storage_dir) if n.startswith(".quillomat")], [])
                if path in (directory, unreadable, endless):
                    self.assertRegex(out, r"(?m)^File Error: .+")
                    with open(error_png, "rb") as f:
                        self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                    with open(dom, encoding="utf-8") as f:
                        page = f.read()
                    self.assertIn('id="pane-side"', page)
                    self.assertIn("Type a message", page)
                else:
                    # Said where it would have been pasted; no artefacts.
                    self.assertIn("Waiting for chat composer box...\nFile Error: %s does not exist\nDone.\n" % path, out)
                    self.assertFalse(os.path.exists(error_png))
                    self.assertFalse(os.path.exists(dom))

    def test_send_button_rerendered_under_the_click_is_found_again(self):
        self.sandbox.config(send_button="rerender")
        data = b"rerendered\n" * 100
        res = self.send_file(self.make_file("stale.txt", data))
        self.assert_sent(res)
        # One retry, of the send button's locator.
        stale = [l for l in res.stdout.splitlines() if l.startswith("Stale element encountered")]
        self.assertEqual(len(stale), 1, res.stdout)
        self.assertRegex(stale[0], STALE)
        self.assertIn("send", STALE.match(stale[0]).group(1).lower())
        self.assertNotIn("Send button click failed", res.stdout)
        self.assertIn("File Dispatched and Sent.\n", res.stdout)
        time.sleep(0.5)
        got = self.sandbox.received()
        self.assertEqual([(g["name"], g["size"]) for g in got], [("stale.txt", len(data))])
        self.assertEqual(self.events("send-ignored"), [])

    def test_send_button_that_stays_still_gives_the_marker(self):
        self.sandbox.config(send_button="sticky")
        self.addCleanup(self.close_preview)
        res = self.send_file(self.make_file("sticky.bin", b"\x00\x01" * 500), "sticky caption")
        self.assert_sent(res)
        self.assertIn("Send button did not disappear, but proceeding.\n", res.stdout)
        self.assertNotIn("File Dispatched and Sent.", res.stdout)
        got = self.sandbox.received()
        self.assertEqual([(g["name"], g["caption"]) for g in got], [("sticky.bin", "sticky caption")])

    def close_preview(self):
        # The sticky preview stays open over the chat list; a change of
        # page shape redraws the page without it.
        self.reset_sandbox(contacts=CONTACTS, shapes="alt")

if __name__ == "__main__":
    unittest.main()
