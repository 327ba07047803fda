"""When the service changes its page: the sandbox's "changed" shape, whose
composer and send buttons no built-in locator finds; a locator file that
follows it; the files a run refuses; and --check-page, which names what no
longer matches."""

import hashlib
import json
import os
import unittest

from harness import PATIENCE, E2ETestCase, fresh_user_id, kill_browsers
from test_host_protocol import ASHA, HostCase

# What the changed page's composer and media send button carry instead.
FOLLOWING = {"msg_xpath": "//div[@data-testid='compose-input-v2']",
             "send_xpath": "//*[@data-testid='media-dispatch']"}


class PageChangeTest(HostCase):

    def locator_file(self, content, name="locators.json"):
        path = os.path.join(self.scratch, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content if isinstance(content, str) else json.dumps(content))
        return path

    def received(self):
        return self.sandbox.received()

    def test_changed_page_with_the_built_in_locators_and_with_a_file(self):
        self.fresh(shapes="changed")
        with self.subTest("built-in locators: the result names the composer's locator"):
            res, events = self.run_status("--phone", ASHA, "--message", "never typed")
            result = events[-1]
            self.assertEqual((res.status, result["outcome"], result["step"], result.get("locator")),
                             (1, "not_sent", "dispatch", "msg_xpath"), res.stdout + res.stderr)
            self.assertIn("no match for msg_xpath (the composer) within 25 s", result["error"])
            self.assertIn("no match for msg_xpath (the composer) within 25 s", res.stderr)
            self.assertEqual(self.received(), [])

        env = {"QUILLOMAT_LOCATORS": self.locator_file(FOLLOWING)}
        with self.subTest("a file that follows the page: a text and a file with a caption arrive whole"):
            res, events = self.run_status("--phone", ASHA, "--message", "Line one\\nline two", extra_env=env)
            self.assertEqual(events[0]["locators"], ["msg_xpath", "send_xpath"])
            self.assertEqual((res.status, events[-1]["outcome"]), (0, "sent"), res.stdout)
            path = os.path.join(self.scratch, "report.pdf")
            data = os.urandom(40000)
            with open(path, "wb") as f:
                f.write(data)
            res, events = self.run_status("--phone", ASHA, "--file", path, "--message", "The report", extra_env=env)
            self.assertEqual((res.status, events[-1]["outcome"]), (0, "sent"), res.stdout)
            self.assertIn("File Dispatched and Sent.\n", res.stdout)
            got = self.sandbox.wait_received(2)
            self.assertEqual(got[0], {"kind": "text", "chat": ASHA, "text": "Line one\nline two"})
            self.assertEqual({k: got[1][k] for k in ("kind", "chat", "name", "sha256", "caption")},
                             {"kind": "file", "chat": ASHA, "name": "report.pdf",
                              "sha256": hashlib.sha256(data).hexdigest(), "caption": "The report"})

    def test_page_check_lists_what_misses(self):
        file_env = {"QUILLOMAT_LOCATORS": self.locator_file(FOLLOWING)}
        cases = [("primary", None, []), ("alt", None, []),
                 ("changed", None, ["msg_xpath"]), ("changed", file_env, [])]
        for shapes, env, missing in cases:
            with self.subTest(shapes=shapes, file=bool(env)):
                self.fresh(shapes=shapes)
                res, events = self.run_status("--check-page", "--phone", ASHA, extra_env=env)
                result = events[-1]
                self.assertEqual((res.status, result["outcome"], result["missing"]), (0, "checked", missing),
                                 res.stdout)
                check = [e for e in events if e["event"] == "page_check"]
                self.assertEqual(len(check), 1)
                self.assertIn("chat", check[0]["state"])
                self.assertEqual(check[0]["missing"], missing)
                by_name = {r["name"]: r for r in check[0]["locators"]}
                self.assertGreater(by_name["search_xpath"]["shown"], 0)
                self.assertEqual(by_name["msg_xpath"]["shown"] == 0, missing == ["msg_xpath"])
                self.assertIn("Missing: " + ("msg_xpath (the composer)" if missing else "none") + "\n", res.stdout)
                for name in ("page_check_%s.png" % self.user_id, "page_check_%s.html" % self.user_id):
                    self.assertGreater(os.path.getsize(self.path(name)), 0)
                self.assertNotIn("Pasting", res.stdout)
                self.assertEqual(self.received(), [])

    def test_refused_locator_files(self):
        cases = [
            ("an unknown name", {"composer_xpath": "//div"}, 'names "composer_xpath", which is no locator', "settings"),
            ("a value that is no text", {"send_xpath": 7}, 'gives "send_xpath" 7;', "settings"),
            ("broken JSON", '{"msg_xpath": "//div"', "is not JSON", "settings"),
            ("an XPath the browser rejects", {"rows_xpath": "//div[@role='row'"},
             'gives "rows_xpath" an XPath the browser rejects: ', "locators"),
            ("a selector the browser rejects", {"content_css": "img, ##emoji"},
             'gives "content_css" a CSS selector the browser rejects: ', "locators"),
        ]
        for what, content, says, step in cases:
            with self.subTest(what):
                self.fresh()
                path = self.locator_file(content)
                res, events = self.run_status("--phone", ASHA, "--message", "not with this file",
                                              extra_env={"QUILLOMAT_LOCATORS": path})
                result = events[-1]
                self.assertEqual((res.status, result["outcome"], result["retry"], result["step"]),
                                 (1, "failed", "pointless", step), res.stdout + res.stderr)
                self.assertIn("the locator file %s (QUILLOMAT_LOCATORS) %s" % (path, says), result["error"])
                self.assertIn(says, res.stderr)
                self.assertNotIn("Pasting", res.stdout)
                # Before any browser is touched, where the file alone tells.
                self.assertEqual("Port " in res.stdout, step == "locators", res.stdout)
                self.assertEqual(self.received(), [])


class PageCheckLoggedOutTest(E2ETestCase):
    """A session nobody has logged in: its own storage and browser."""

    def test_page_check_reports_the_qr_state_without_waiting_for_a_scan(self):
        storage, uid = self.new_storage_dir(), fresh_user_id()
        status = os.path.join(storage, "status.jsonl")
        try:
            res = self.run_tool("--user-id", uid, "--check-page", "--status-file", status, storage_dir=storage,
                                timeout=120)
            with open(status, encoding="utf-8") as f:
                events = [json.loads(line) for line in f]
        finally:
            kill_browsers(storage, under=True)
        self.assertEqual((res.status, events[-1]["outcome"], events[-1]["missing"]), (0, "checked", []),
                         res.stdout + res.stderr)
        check = [e for e in events if e["event"] == "page_check"][0]
        self.assertEqual(check["state"], ["login"])
        self.assertNotIn("Waiting for login...", res.stdout)
        self.assertFalse(os.path.exists(os.path.join(storage, "QR_%s.jpg" % uid)))
        self.assertLess(res.duration, 60 * PATIENCE)
        self.assertEqual(self.sandbox.received(), [])


if __name__ == "__main__":
    unittest.main()
