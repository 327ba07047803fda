"""The sandbox web client itself, driven with plain WebDriver calls.

The page must look to the tool's locators the way the real client does, so
these tests address it with the tool's own XPath unions, read from the tool
(--show-locators).
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (PATIENCE, BACKSPACE, CONTROL, ENTER, ESCAPE, SHIFT, Sandbox, WebDriver, WebDriverError,
                     kill_browsers, browsers_for_profile, test_failed, tool_binary)

# The tool's own locators, as --show-locators prints them; set up once for
# the module.
MSG = SEARCH = ROWS = INVALID = OK_BTN = SEND = CAPTION = OUTGOING = STATUS = COMBINED = None
LOCATORS = {}


def tool_locators():
    res = subprocess.run([tool_binary(), "--show-locators"], capture_output=True, text=True, timeout=60)
    first, _, table = res.stdout.partition("\n")
    if res.returncode != 0 or first != "Process started...":
        raise RuntimeError("--show-locators failed (%d): %s%s" % (res.returncode, res.stdout, res.stderr))
    return json.loads(table)


def status_mark(outgoing, labels, icons):
    """A status mark of the last outgoing message: a label or icon of a
    message gone out (not a pending one)."""
    marks = ["contains(@aria-label, '%s')" % name for name, level in labels.items() if level != "pending"]
    marks += ["contains(@data-testid, '%s')" % name for name, level in icons.items() if level != "pending"]
    return "(%s)[last()]//*[%s]" % (outgoing, " or ".join(marks))


def setUpModule():
    global MSG, SEARCH, ROWS, INVALID, OK_BTN, SEND, CAPTION, OUTGOING, STATUS, COMBINED
    t = tool_locators()
    LOCATORS.update(t)
    MSG, SEARCH, ROWS, INVALID = t["msg_xpath"], t["search_xpath"], t["rows_xpath"], t["invalid_xpath"]
    OK_BTN, SEND, CAPTION, OUTGOING = t["ok_btn_xpath"], t["send_xpath"], t["caption_xpath"], t["outgoing_xpath"]
    STATUS = status_mark(OUTGOING, t["status_labels"], t["status_icons"])
    # The login states, in the tool's order.
    COMBINED = " | ".join([MSG, t["canvas_xpath"], INVALID, SEARCH, t["open_elsewhere_xpath"]])


# The paste the tool performs: one synthetic ClipboardEvent on the target.
PASTE_TEXT = """
const dt = new DataTransfer();
dt.setData('text/plain', arguments[0]);
const ev = new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true});
arguments[1].focus();
arguments[1].dispatchEvent(ev);
return true;"""
PASTE_FILE = """
const bin = atob(arguments[0]);
const parts = [];
for (let i = 0; i < bin.length; i += 512) {
  const s = bin.slice(i, i + 512), a = new Uint8Array(s.length);
  for (let j = 0; j < s.length; j++) a[j] = s.charCodeAt(j);
  parts.push(a);
}
const file = new File([new Blob(parts, {type: arguments[2]})], arguments[1], {type: arguments[2]});
const dt = new DataTransfer();
dt.items.add(file);
arguments[3].focus();
arguments[3].dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));
return true;"""

CONTACTS = [
    {"name": "Asha Rao", "phone": "919876543210", "time": "10:45"},
    {"name": "Bilal Khan", "phone": "919812345678", "time": "09:12"},
    {"name": "Chen Wei", "phone": "14155550123", "time": "Yesterday"},
]
APP = "https://web.whatsapp.com"


def wait_until(fn, timeout=5, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class SandboxCase(unittest.TestCase):
    """Prints the sandbox's page log when a test fails."""

    def tearDown(self):
        if test_failed(self):
            for e in self.sandbox.log()[-80:]:
                print("sandbox log:", e)
        super().tearDown()

    def log_events(self, name):
        return [e for e in self.sandbox.log() if e.get("event") == name]


class LoginTest(SandboxCase):
    def setUp(self):
        self.sandbox = Sandbox().start()
        self.profile = tempfile.mkdtemp(prefix="qm-sbx-profile-")
        self.drivers = []

    def tearDown(self):
        super().tearDown()
        for wd in self.drivers:
            wd.quit()
        kill_browsers(self.profile)
        self.sandbox.stop()
        shutil.rmtree(self.profile, ignore_errors=True)

    def browser(self):
        wd = WebDriver(self.sandbox.port, self.profile)
        self.drivers.append(wd)
        return wd

    def first_state(self, wd):
        return wd.tag(wd.wait_for(COMBINED, timeout=10))

    def test_qr_renews_scan_logs_in_and_login_survives_restarts(self):
        self.sandbox.config(qr_refresh_s=0.6)
        wd = self.browser()
        wd.get(APP + "/send?phone=919876543210")
        canvas = wd.wait_for("//canvas")
        self.assertEqual(self.first_state(wd), "canvas")
        self.assertEqual(wd.execute("return [arguments[0].width, arguments[0].height]", wd.ref(canvas)), [264, 264])
        self.assertTrue(base64.b64decode(wd.screenshot(canvas)).startswith(b"\x89PNG"))

        first = wait_until(self.sandbox.pending)
        self.assertEqual(len(first), 1)
        # A renewed code replaces the token; the old one no longer scans.
        renewed = wait_until(lambda: [t for t in self.sandbox.pending() if t != first[0]], timeout=4)
        self.assertTrue(renewed)
        time.sleep(1.6)
        self.assertEqual(self.sandbox.scan(token=first[0], timeout=0), [])
        self.assertEqual(wd.tag(wd.find("//canvas")), "canvas")

        self.sandbox.config(qr_refresh_s=20)
        self.assertTrue(self.sandbox.scan())
        wd.wait_for(MSG)  # the chat from the address opens after the login
        self.assertEqual(self.sandbox.pending(), [])
        self.assertEqual(wd.finds("//canvas"), [])
        self.assertEqual(wd.url(), APP + "/")

        # Killed outright right after the login, the browser still keeps it.
        kill_browsers(self.profile, grace=0)
        self.drivers.pop().quit()
        wd = self.browser()
        wd.get(APP + "/")
        self.assertEqual(self.first_state(wd), "input")
        self.assertEqual(wd.finds("//canvas"), [])
        wd.quit()
        self.assertEqual(browsers_for_profile(self.profile), [])

    def test_link_by_phone_number_takes_only_the_code_on_screen(self):
        L = LOCATORS
        self.sandbox.config(link_code_refresh_s=1, refused_link_numbers=["+44 7700 900999"])
        wd = self.browser()
        wd.get(APP + "/")
        wd.click(wd.wait_for(L["link_phone_button_xpath"]))
        box = wd.wait_for(L["link_phone_input_xpath"])
        self.assertEqual(wd.finds("//canvas"), [])
        self.assertTrue(wait_until(lambda: self.sandbox.pending() == [], timeout=2))  # its next poll
        # A refused number stays in its box, with the page's words beside.
        wd.send_keys(box, "+44 7700 900999")
        wd.click(wd.find(L["link_phone_next_xpath"]))
        self.assertIn("Invalid phone number", wd.text(wd.wait_for(L["link_phone_refused_xpath"])))
        self.assertEqual(self.sandbox.link_codes(timeout=0), [])
        box = wd.find(L["link_phone_input_xpath"])
        wd.keys(("down", CONTROL), "a", ("up", CONTROL), BACKSPACE, "+44 7700 900123", element=box)
        wd.click(wd.find(L["link_phone_next_xpath"]))
        code = wd.wait_for(L["pairing_code_xpath"])
        first = wait_until(self.sandbox.link_codes)
        self.assertEqual(len(first), 1)
        self.assertEqual(wd.text(code).replace("\n", ""), first[0][:4] + "-" + first[0][4:])
        # A renewed code replaces the old one, which no longer links.
        renewed = wait_until(lambda: [c for c in self.sandbox.link_codes() if c != first[0]], timeout=4)
        self.assertEqual(len(renewed), 1)
        self.sandbox.config(link_code_refresh_s=60)
        time.sleep(1.6)
        self.assertEqual(self.sandbox.link(code=first[0], timeout=0), [])
        current = self.sandbox.link_codes()
        self.assertEqual(self.sandbox.link(code=current[0].lower()), current)
        wd.wait_for(SEARCH)
        self.assertEqual(self.sandbox.link_codes(timeout=0), [])
        entered = [e["phone"] for e in self.log_events("link-phone-entered")]
        self.assertEqual(entered, ["447700900999", "447700900123"])

    def test_never_shows_no_login_state(self):
        self.sandbox.config(login_state="never")
        wd = self.browser()
        wd.get(APP + "/")
        wait_until(lambda: self.log_events("view"))
        time.sleep(0.5)
        self.assertEqual(wd.finds(COMBINED.replace(INVALID + " | ", "")), [])
        self.assertEqual(self.sandbox.pending(), [])
        # Switching back at run time brings the login page up.
        self.sandbox.config(login_state="normal")
        self.assertEqual(wd.tag(wd.wait_for(COMBINED)), "canvas")


class LoggedInTest(SandboxCase):
    """One logged-in browser for the whole class; each test resets the
    sandbox and loads its own address."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox().start()
        cls.profile = tempfile.mkdtemp(prefix="qm-sbx-profile-")
        cls.wd = WebDriver(cls.sandbox.port, cls.profile)
        cls.wd.get(APP + "/")
        cls.wd.wait_for("//canvas")
        assert cls.sandbox.scan()
        cls.wd.wait_for(SEARCH)

    @classmethod
    def tearDownClass(cls):
        cls.wd.quit()
        kill_browsers(cls.profile)
        cls.sandbox.stop()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def setUp(self):
        self.sandbox.reset()
        self.sandbox.config(contacts=CONTACTS, status_delay_ms=300)

    def load(self, path, **config):
        if config:
            self.sandbox.config(**config)
        self.wd.get(APP + path)
        wait_until(lambda: any(e.get("path") == path for e in self.log_events("boot")))

    def displayed_rows(self):
        return [t for t in (self.wd.text(r) for r in self.wd.finds(ROWS) if self.wd.displayed(r))]

    def open_chat(self, phone, **config):
        self.load("/send?phone=" + phone, **config)
        return self.wd.wait_for(MSG)

    # -- chat list and search

    def test_search_filters_by_digits_and_enter_opens_first_result(self):
        wd = self.wd
        self.load("/")
        box = wd.wait_for(SEARCH)
        self.assertEqual(wd.tag(box), "input")
        rows = self.displayed_rows()
        self.assertEqual(len(rows), 3)
        self.assertEqual(rows[0].split("\n"), ["Asha Rao", "10:45", "+91 98765 43210"])

        wd.send_keys(box, "stale text")
        # What the tool does: click, Ctrl+A, Backspace, type the digits.
        wd.keys(("down", CONTROL), "a", ("up", CONTROL), BACKSPACE, "9198123", element=box)
        self.assertEqual(wd.execute("return arguments[0].value", wd.ref(box)), "9198123")
        self.assertEqual([r.split("\n")[0] for r in self.displayed_rows()], ["Chats", "Bilal Khan"])
        # The full list is still in the page, hidden, ahead of the results.
        self.assertEqual(wd.text(wd.finds(ROWS)[0]), "")

        wd.send_keys(box, "45678")
        row = [r for r in wd.finds(ROWS) if wd.displayed(r)][1]
        wd.send_keys(box, ENTER)
        title = wd.wait_for("//header//span[@title='Bilal Khan']")
        self.assertTrue(wd.displayed(title))
        # The result row found before the Enter is still the live row. The
        # page posts its events without waiting, so they are awaited.
        wd.click(row)
        deadline = time.monotonic() + 10 * PATIENCE
        while len(self.log_events("open-chat")) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([e.get("already") for e in self.log_events("open-chat")][-2:], [None, True])
        composer = wd.find(MSG)
        self.assertEqual(wd.execute("return document.activeElement === arguments[0]", wd.ref(composer)), True)
        self.assertEqual(wd.text(composer), "", "the Enter must not reach the composer")

        # No match leaves only the header row; Escape clears the search.
        wd.keys(("down", CONTROL), "a", ("up", CONTROL), BACKSPACE, "5550000", element=box)
        self.assertEqual(self.displayed_rows(), ["Chats"])
        wd.send_keys(box, ESCAPE)
        self.assertEqual(len(self.displayed_rows()), 3)
        self.assertEqual(len(wd.finds("//header//span[@title='Bilal Khan']")), 1, "chat stays open")

        wd.click(wd.finds(ROWS)[2])
        wd.wait_for("//header//span[@title='Chen Wei']")

    # -- text messages

    def test_pasted_text_is_sent_on_enter_with_its_line_breaks(self):
        wd = self.wd
        # Long enough for the checks below to come before the mark on a
        # loaded machine.
        composer = self.open_chat("9876543210", status_delay_ms=2000)
        self.assertEqual(len(wd.finds(OUTGOING)), 0)
        wd.execute(PASTE_TEXT, "Hello from the sandbox\nsecond line", wd.ref(composer))
        # A text in the composer turns the voice button into Send.
        self.assertEqual(len(wd.finds(SEND)), 2)
        wd.keys(ENTER)
        got = self.sandbox.wait_received(1)
        self.assertEqual(got, [{"kind": "text", "chat": "919876543210", "text": "Hello from the sandbox\nsecond line"}])
        self.assertEqual(wd.finds(SEND), [])
        self.assertEqual(wd.text(wd.find(MSG)), "")
        bubble = wd.find("(%s)[last()]" % OUTGOING)
        self.assertIn("Hello from the sandbox\nsecond line", wd.text(bubble))
        self.assertEqual(wd.finds(STATUS), [], "the mark comes after the delay")
        t0 = time.monotonic()
        wd.wait_for(STATUS, timeout=5, displayed=False)
        self.assertGreater(time.monotonic() - t0, 0.2)

    def test_composer_ignores_input_it_cannot_take(self):
        wd = self.wd
        composer = self.open_chat("919812345678")
        # Script edits of the DOM are reverted; so is execCommand.
        wd.execute("arguments[0].textContent = 'injected';", wd.ref(composer))
        wait_until(lambda: wd.text(wd.find(MSG)) == "")
        self.assertEqual(wd.text(wd.find(MSG)), "")
        wd.execute("arguments[0].focus(); document.execCommand('insertText', false, 'exec');", wd.ref(composer))
        self.assertEqual(wait_until(lambda: wd.text(wd.find(MSG)) == ""), True)
        wd.keys(ENTER)
        time.sleep(0.3)
        self.assertEqual(self.sandbox.received(), [])
        self.assertTrue(self.log_events("empty-enter"))

        # Real key presses are taken: typing, Shift+Enter, select-all delete.
        wd.keys("ab", ("down", SHIFT), ENTER, ("up", SHIFT), "c", element=composer)
        self.assertEqual(wd.text(wd.find(MSG)), "ab\nc")
        wd.keys(("down", CONTROL), "a", ("up", CONTROL), BACKSPACE, "xyz", ENTER)
        got = self.sandbox.wait_received(1)
        self.assertEqual([g["text"] for g in got], ["xyz"])

    def test_drafts_stay_with_their_chat_across_search_reload_and_preview(self):
        wd = self.wd
        select_all_delete = (("down", CONTROL), "a", ("up", CONTROL), BACKSPACE)
        composer = self.open_chat("919876543210")
        wd.execute(PASTE_TEXT, "draft for Asha", wd.ref(composer))
        # Another chat through the search and back: each shows its own draft.
        for digits, name, draft in (("9198123", "Bilal Khan", ""), ("9876543210", "Asha Rao", "draft for Asha")):
            box = wd.find(SEARCH)
            wd.keys(*select_all_delete, digits, element=box)
            wd.send_keys(box, ENTER)
            wd.wait_for("//header//span[@title='%s']" % name)
            self.assertEqual(wd.text(wd.find(MSG)), draft)
        composer = self.open_chat("919876543210")
        self.assertEqual(wd.text(composer), "draft for Asha", "a reload keeps the draft")
        # A pasted file takes the draft as its caption; closed unsent, the
        # preview leaves the caption as the draft.
        self.paste_file(composer, b"x", "a.txt", "text/plain")
        caption = wd.wait_for(CAPTION, timeout=3)
        self.assertEqual(wd.text(caption), "draft for Asha")
        wd.execute(PASTE_TEXT, " and more", wd.ref(caption))
        self.assertEqual(wd.text(wd.find(MSG)), "")
        wd.keys(ESCAPE)
        self.assertEqual(wd.text(wd.find(MSG)), "draft for Asha and more")
        wd.keys(*select_all_delete, element=wd.find(MSG))
        composer = self.open_chat("919876543210")
        self.assertEqual(wd.text(composer), "")
        self.assertEqual([e["text"] for e in self.log_events("draft")][-1], "")

    def test_emoji_drawn_as_images_are_sent_as_text(self):
        wd = self.wd
        composer = self.open_chat("919876543210", emoji_images=True)
        alts = "return Array.from(arguments[0].querySelectorAll('img')).map((i) => i.alt)"
        wd.execute(PASTE_TEXT, "\U0001F44D", wd.ref(composer))
        # What a WebDriver client reads as the composer's text leaves them out.
        self.assertEqual(wd.text(wd.find(MSG)), "")
        self.assertEqual(wd.execute(alts, wd.ref(composer)), ["\U0001F44D"])
        wd.keys(("down", CONTROL), "a", ("up", CONTROL), BACKSPACE, element=composer)
        self.assertEqual(wd.execute(alts, wd.ref(composer)), [])
        wd.execute(PASTE_TEXT, "Thanks \U0001F64F see you \U0001F389", wd.ref(composer))
        self.assertEqual(wd.execute(alts, wd.ref(composer)), ["\U0001F64F", "\U0001F389"])
        wd.keys(ENTER)
        self.assertEqual([g["text"] for g in self.sandbox.wait_received(1)], ["Thanks \U0001F64F see you \U0001F389"])

    def test_history_and_unknown_numbers(self):
        wd = self.wd
        self.open_chat("447700900123", history=[
            {"chat": "447700900123", "text": "earlier, from them", "out": False},
            {"chat": "447700900123", "text": "earlier, from me", "out": True}])
        self.assertEqual(wd.text(wd.find("//header//span[@class='chat-title']")), "+447700900123")
        self.assertEqual(len(wd.finds("//div[contains(@class, 'message-in')]")), 1)
        self.assertEqual(len(wd.finds("//div[contains(@class, 'message-out')]")), 1)
        self.assertTrue(wd.finds(STATUS))
        # A chat with messages is listed and found by its number.
        box = wd.find(SEARCH)
        wd.keys("7700900", element=box)
        self.assertEqual([r.split("\n")[0] for r in self.displayed_rows()], ["Chats", "+447700900123"])

    # -- files

    def paste_file(self, composer, data, name, ctype):
        self.wd.execute(PASTE_FILE, base64.b64encode(data).decode(), name, ctype, self.wd.ref(composer))
        return self.wd.wait_for(SEND, timeout=5, displayed=False)

    def test_pasted_file_with_caption_reaches_the_page_intact(self):
        wd = self.wd
        composer = self.open_chat("919876543210")
        data = os.urandom(70000) + bytes(range(256))
        self.paste_file(composer, data, "report.pdf", "application/pdf")
        caption = wd.wait_for(CAPTION, timeout=3)
        self.assertEqual(wd.attribute(caption, "aria-label"), "Add a caption")
        self.assertEqual(wd.execute("return document.activeElement === arguments[0]", wd.ref(caption)), True)
        wd.execute(PASTE_TEXT, "the caption\nline 2", wd.ref(caption))
        send = wd.wait_for(SEND)
        self.assertEqual(wd.attribute(send, "aria-label"), "Send")
        wd.click(send)
        got = self.sandbox.wait_received(1)
        self.assertEqual(got, [{"kind": "file", "chat": "919876543210", "name": "report.pdf",
                                "type": "application/pdf", "size": len(data),
                                "sha256": hashlib.sha256(data).hexdigest(), "caption": "the caption\nline 2"}])
        self.assertEqual(wd.finds(SEND), [])
        self.assertEqual(wd.finds(CAPTION), [])
        wd.wait_for(STATUS, displayed=False)

    def test_send_button_modes(self):
        wd = self.wd
        # Enter on the button sends as well; sticky never lets it go.
        composer = self.open_chat("919876543210", send_button="sticky")
        self.paste_file(composer, b"x" * 10, "a.bin", "application/octet-stream")
        wd.send_keys(wd.wait_for(SEND), ENTER)
        self.assertEqual([(g["name"], g["caption"]) for g in self.sandbox.wait_received(1)], [("a.bin", "")])
        time.sleep(1)
        self.assertTrue(wd.finds(SEND))
        wd.click(wd.find(SEND))
        time.sleep(0.5)
        self.assertEqual(len(self.sandbox.received()), 1, "a second click sends nothing more")

        # rerender: a reference checked for visibility turns stale before
        # the click that follows at once; found again, the button works.
        self.sandbox.reset()
        composer = self.open_chat("919876543210", contacts=CONTACTS, send_button="rerender")
        self.paste_file(composer, b"y" * 20, "b.txt", "text/plain")
        time.sleep(0.6)
        send = wd.find(SEND)
        self.assertTrue(wd.displayed(send))
        with self.assertRaises(WebDriverError) as stale:
            wd.click(send)
        self.assertEqual(stale.exception.error, "stale element reference")
        send = wd.find(SEND)
        self.assertTrue(wd.displayed(send))
        wd.click(send)
        got = self.sandbox.wait_received(1)
        self.assertEqual([(g["name"], g["size"]) for g in got], [("b.txt", 20)])
        self.assertEqual([e["how"] for e in self.log_events("send-button-rerendered")], ["timer", "style"])

    # -- invalid numbers

    def test_invalid_number_shows_popup_until_ok(self):
        wd = self.wd
        self.load("/send?phone=12345", invalid_numbers=["12345"])
        wd.wait_for(INVALID)
        self.assertEqual(wd.tag(wd.find(COMBINED)), "html")
        self.assertEqual(wd.finds(MSG), [])
        ok = [b for b in wd.finds(OK_BTN) if wd.displayed(b)]
        self.assertEqual([wd.text(b) for b in ok], ["OK"])
        wd.click(ok[0])
        self.assertTrue(wait_until(lambda: not wd.finds(INVALID)))
        self.assertTrue(wd.displayed(wd.find(SEARCH)))
        # The same number given in its ten-digit form is invalid as well.
        self.load("/send?phone=9876500000", invalid_numbers=["919876500000"])
        wd.wait_for(INVALID)

    # -- the other page shapes

    def test_alt_shapes_are_found_by_the_other_alternatives(self):
        wd = self.wd
        self.load("/", shapes="alt", history=[{"chat": "919876543210", "text": "old", "out": True}])
        box = wd.wait_for(SEARCH)
        self.assertEqual((wd.tag(box), wd.attribute(box, "contenteditable")), ("div", "true"))
        self.assertEqual(wd.finds("//input"), [])
        self.assertEqual(len(wd.finds("//div[@data-testid='chat-list-item']")), 3)
        self.assertEqual(wd.finds("//div[@role='row']"), [])

        wd.keys(("down", CONTROL), "a", ("up", CONTROL), BACKSPACE, "98765", element=box)
        self.assertEqual([r.split("\n")[0] for r in self.displayed_rows()], ["Asha Rao"])
        wd.send_keys(box, ENTER)
        composer = wd.wait_for(MSG)
        self.assertIsNone(wd.attribute(composer, "data-testid"))
        self.assertEqual(len(wd.finds("//div[@data-testid='msg-container' and descendant::*[@data-testid='tail-out']]")), 1)
        self.assertEqual(wd.finds("//div[contains(@class, 'message-out')]"), [])

        wd.execute(PASTE_TEXT, "alt text", wd.ref(composer))
        wd.keys(ENTER)
        self.assertEqual(self.sandbox.wait_received(1)[0]["text"], "alt text")
        mark = wd.wait_for(STATUS, displayed=False)
        self.assertEqual(wd.attribute(mark, "aria-label"), " Sent ")

        self.paste_file(wd.find(MSG), b"alt", "c.txt", "text/plain")
        caption = wd.wait_for(CAPTION, timeout=3)
        self.assertEqual(wd.attribute(caption, "data-testid"), "media-editor-caption-input")
        wd.execute(PASTE_TEXT, "alt caption", wd.ref(caption))
        send = wd.wait_for(SEND)
        self.assertEqual((wd.tag(send), wd.attribute(send, "data-testid")), ("button", "send"))
        wd.click(send)
        got = self.sandbox.wait_received(2)
        self.assertEqual([(g["kind"], g.get("caption")) for g in got], [("text", None), ("file", "alt caption")])


if __name__ == "__main__":
    unittest.main()
