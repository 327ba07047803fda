#pragma once
// Scripts run in the web client's page. Data always travels as script
// arguments, never inside the script text; that includes what the locator
// table knows of the page (selectors, words, labels).
//
// The paste scripts catch their own exceptions and return true or
// "{name}: {message}": ChromeDriver reports an exception thrown by a script
// under unrelated W3C codes (a DOMException with code 10 comes back as
// "stale element reference"), so a thrown error would be misread.

#include <string>
#include <string_view>

namespace quillomat::webclient {

// The page helpers every script that needs one starts with, defined once:
// - webdriver's `displayed(el)`, `first(xpath)`, `countMatches(xpath)` and
//   `matchState(xpath)`;
// - `matches(xpath)`: every node the XPath matches, in document order;
// - `errorMessage(e)`, `errorText(e)`: a caught error as "{message}" and as
//   "{name}: {message}";
// - `visible(s)`: the text without direction marks, zero-width characters
//   and word joiners; `norm(s)`: that with runs of white space as one
//   space, trimmed;
// - `shownText(node)`: its text as shown, emoji images by their alt, <br>
//   as a line break; `innermost(nodes)`: those that enclose none of the
//   others; `marksOf(node)`: [aria-label, data-icon, data-testid] of it and
//   each element inside that carries one, for the delivery level;
//   `showsText(node, wanted)`: whether it or an element inside shows
//   `wanted` (as norm leaves it); `sameText(bubbleXpath, text)`: [how many
//   outgoing bubbles show the text, the text as norm leaves it], null for
//   a blank text;
// - `holdsContent(box, contentCss)`: whether an editable box (the composer,
//   a caption box) holds anything a send would carry: visible text other
//   than blanks, or an element that content_css matches;
// - `noticeRead(xpath, exclusionCss)`: the first match of a notice locator
//   that is a notice and displayed, null when there is none, or
//   {error: "{name}: {message}"} when the check itself failed. A notice is
//   an innermost match (no other match inside it, which drops the root and
//   body that contain any phrase of the page) outside the elements that
//   notice_exclusion_css matches (the conversation's messages, the chat
//   list's rows), where the phrase is only someone's text;
// - the search's `rowsRead` and `chatRead` (search_rows.h).
const std::string& page_prelude();
// `body` after the prelude.
std::string page_script(std::string_view body);

// The click used where a native click fails. Argument: the element.
inline constexpr const char* SCRIPT_CLICK = "arguments[0].click();";

// Arguments: text, target element, whether to paste only into a target that
// holds nothing, content_css. One synthetic paste of the whole text;
// {holds: true} when the target held something and nothing was pasted.
inline const std::string JS_PASTE_TEXT = page_script(R"JS(
try {
  const text = arguments[0];
  const target = arguments[1];
  if (arguments[2] && holdsContent(target, arguments[3])) return {holds: true};
  const data = new DataTransfer();
  data.setData('text/plain', text);
  const event = new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
  target.focus();
  target.dispatchEvent(event);
  return true;
} catch (e) {
  return errorText(e);
}
)JS");

// No arguments. Adds a hidden file input to the page for the file paste and
// returns it, or "{name}: {message}". Its input and change events stop at
// the input: they are the tool's, not the page's.
inline const std::string JS_ADD_FILE_INPUT = page_script(R"JS(
try {
  const input = document.createElement('input');
  input.type = 'file';
  input.hidden = true;
  input.tabIndex = -1;
  for (const type of ['input', 'change', 'cancel']) input.addEventListener(type, (e) => e.stopPropagation());
  (document.body || document.documentElement).appendChild(input);
  return input;
} catch (e) {
  return errorText(e);
}
)JS");

// Argument: an element to take out of the page.
inline constexpr const char* JS_REMOVE_ELEMENT = "arguments[0].remove();";

// Arguments: the file input holding the file, file name, content type,
// target element. The file arrives as the single item of the paste's
// DataTransfer, named and typed by the tool; the File refers to the
// input's file without copying its bytes. The input leaves the page.
inline const std::string JS_PASTE_FILE = page_script(R"JS(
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
  return errorText(e);
}
)JS");

// Arguments: a box, or an XPath whose first match is the box (null when
// nothing matches); content_css. Whether it holds content, or
// "{name}: {message}".
inline const std::string JS_HOLDS_CONTENT = page_script(R"JS(
try {
  const box = typeof arguments[0] !== 'string' ? arguments[0] : first(arguments[0]);
  if (!box) return null;
  return holdsContent(box, arguments[1]);
} catch (e) {
  return errorText(e);
}
)JS");

}  // namespace quillomat::webclient
