#pragma once
// Scripts run in the web client's page. Data always travels as script
// arguments, never inside the script text.
//
// The paste scripts catch their own exceptions and return true or
// "{name}: {message}": ChromeDriver reports an exception thrown by a script
// under unrelated W3C codes (a DOMException with code 10 comes back as
// "stale element reference"), so a thrown error would be misread.

namespace quillomat::webclient {

// The click used where a native click fails. Argument: the element.
inline constexpr const char* SCRIPT_CLICK = "arguments[0].click();";

// Defines `holdsContent(box)`: whether an editable box (the composer, a
// caption box) holds anything a send would carry: text other than blanks
// and invisible formatting characters, or an element that stands for
// content (the client draws each emoji as an image whose alt holds the
// character, and rendered text leaves images out).
inline constexpr const char* JS_HOLDS_CONTENT_FUNCTION = R"JS(
const holdsContent = (box) => {
  const text = (box.textContent || '').replace(/[\u200B-\u200D\u2060\uFEFF]/g, '');
  if (text.trim() !== '') return true;
  return box.querySelector('img, [data-emoji], [data-lexical-decorator]') !== null;
};
)JS";

// Needs JS_HOLDS_CONTENT_FUNCTION before it. Arguments: text, target element,
// and whether to paste only into a target that holds nothing. One synthetic
// paste of the whole text; {holds: true} when the target held something and
// nothing was pasted.
inline constexpr const char* JS_PASTE_TEXT = R"JS(
try {
  const text = arguments[0];
  const target = arguments[1];
  if (arguments[2] && holdsContent(target)) return {holds: true};
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
  target.focus();
  target.dispatchEvent(event);
  return true;
} catch (e) {
  return (e && e.name ? String(e.name) : 'Error') + ': ' + (e && e.message !== undefined ? String(e.message) : String(e));
}
)JS";

// No arguments. Adds a hidden file input to the page for the file paste and
// returns it, or "{name}: {message}". Its input and change events stop at
// the input: they are the tool's, not the page's.
inline constexpr const char* JS_ADD_FILE_INPUT = R"JS(
try {
  const input = document.createElement('input');
  input.type = 'file';
  input.hidden = true;
  input.tabIndex = -1;
  for (const type of ['input', 'change', 'cancel']) input.addEventListener(type, (e) => e.stopPropagation());
  (document.body || document.documentElement).appendChild(input);
  return input;
} catch (e) {
  return (e && e.name ? String(e.name) : 'Error') + ': ' + (e && e.message !== undefined ? String(e.message) : String(e));
}
)JS";

// Argument: an element to take out of the page.
inline constexpr const char* JS_REMOVE_ELEMENT = "arguments[0].remove();";

// Arguments: the file input holding the file, file name, content type,
// target element. The file arrives as the single item of the paste's
// DataTransfer, named and typed by the tool; the File refers to the
// input's file without copying its bytes. The input leaves the page.
inline constexpr const char* JS_PASTE_FILE = R"JS(
try {
  const input = arguments[0];
  const name = arguments[1];
  const type = arguments[2];
  const target = arguments[3];
  try {
    const picked = input.files && input.files[0];
    if (!picked) return 'NotFoundError: the file input holds no file';
    const file = new File([picked], name, {type: type});
    const data = new DataTransfer();
    data.items.add(file);
    const event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
    target.focus();
    target.dispatchEvent(event);
    return true;
  } finally {
    input.remove();
  }
} catch (e) {
  return (e && e.name ? String(e.name) : 'Error') + ': ' + (e && e.message !== undefined ? String(e.message) : String(e));
}
)JS";

// Needs JS_HOLDS_CONTENT_FUNCTION before it. Argument: a box, or an XPath
// whose first match is the box (null when nothing matches). Whether it
// holds content, or "{name}: {message}".
inline constexpr const char* JS_HOLDS_CONTENT = R"JS(
try {
  const box = typeof arguments[0] !== 'string' ? arguments[0] :
      document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
  if (!box) return null;
  return holdsContent(box);
} catch (e) {
  return (e && e.name ? String(e.name) : 'Error') + ': ' + (e && e.message !== undefined ? String(e.message) : String(e));
}
)JS";

// Defines `noticeRead(xpath)` (needs `displayed`): the first match of the
// invalid-number locator that is a notice and displayed, null when there is
// none, or {error: "{name}: {message}"} when the check itself failed. A
// notice is an innermost match (no other match inside it, which drops the
// root and body that contain any phrase of the page) outside the
// conversation's messages and the chat list's rows, where the phrase is
// only someone's text.
inline constexpr const char* JS_NOTICE_FUNCTION = R"JS(
const noticeRead = (xpath) => {
  try {
    const snap = document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    const els = [];
    for (let i = 0; i < snap.snapshotLength; i++) {
      const node = snap.snapshotItem(i);
      if (node.nodeType === Node.ELEMENT_NODE) els.push(node);
    }
    const quoted = '[class*="message-in"], [class*="message-out"], [data-testid="msg-container"], ' +
                   '[role="row"], [data-testid="chat-list-item"]';
    for (const el of els) {
      if (els.some((other) => other !== el && el.contains(other))) continue;
      if (el.closest(quoted)) continue;
      if (displayed(el)) return el;
    }
    return null;
  } catch (e) {
    return {error: (e && e.name ? String(e.name) : 'Error') + ': ' +
                   (e && e.message !== undefined ? String(e.message) : String(e))};
  }
};
)JS";

}  // namespace quillomat::webclient
