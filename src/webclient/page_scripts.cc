/*
 * Assembles the JavaScript prelude that page scripts start with: webdriver's `displayed`, `first`,
 * count and `matchState` functions, the local helpers, a `fold` function generated from the
 * unicode lookalike table, and the search row functions. The prelude is built once in a
 * function-local static. `page_script` only appends a body to it, so every script text carries the
 * helpers it may call, and the data goes in as arguments.
 */
#include "webclient/page_scripts.h"

#include "core/unicode.h"
#include "webclient/search_rows.h"
#include "webdriver/page_reads.h"

namespace quillomat::webclient {

namespace {

// `noticeRead` skips a match that contains another match. For example, a body and a span both
// matching a phrase yield only the span, and only if it lies outside the exclusion CSS and is
// displayed.
constexpr const char* kHelpers = R"JS(
const matches = (xpath) => {
  const snap = document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  const out = [];
  for (let i = 0; i < snap.snapshotLength; i++) out.push(snap.snapshotItem(i));
  return out;
};
const errorMessage = (e) => String(e && e.message !== undefined ? e.message : e);
const errorText = (e) => (e && e.name ? String(e.name) : 'Error') + ': ' + errorMessage(e);
const visible = (s) => String(s).replace(/[\u200B-\u200F\u202A-\u202E\u2060\u2066-\u2069\uFEFF]/g, '');
const norm = (s) => visible(s).replace(/\s+/g, ' ').trim();
const holdsContent = (box, contentCss) => {
  if (visible(box.textContent || '').trim() !== '') return true;
  return box.querySelector(contentCss) !== null;
};
const shownText = (node) => {
  let out = '';
  const walk = (n) => {
    if (n.nodeType === Node.TEXT_NODE) { out += n.data; return; }
    if (n.nodeType !== Node.ELEMENT_NODE) return;
    if (n.tagName === 'IMG') { out += n.getAttribute('alt') || ''; return; }
    if (n.tagName === 'BR') { out += '\n'; return; }
    for (const c of n.childNodes) walk(c);
  };
  walk(node);
  return out;
};
const innermost = (nodes) => nodes.filter((b) => !nodes.some((o) => o !== b && b.contains(o)));
const marksOf = (node) => [node, ...node.querySelectorAll('[aria-label], [data-testid], [data-icon]')]
    .map((m) => [m.getAttribute('aria-label') || '', m.getAttribute('data-icon') || '', m.getAttribute('data-testid') || ''])
    .filter((m) => m[0] || m[1] || m[2]);
const showsText = (node, wanted) => [node, ...node.querySelectorAll('*')].some((e) => norm(shownText(e)) === wanted);
const sameText = (bubbleXpath, text) => {
  const wanted = norm(text);
  if (!wanted) return null;
  return [innermost(matches(bubbleXpath)).filter((b) => showsText(b, wanted)).length, wanted];
};
const noticeRead = (xpath, exclusionCss) => {
  try {
    const els = matches(xpath).filter((node) => node.nodeType === Node.ELEMENT_NODE);
    for (const el of els) {
      if (els.some((other) => other !== el && el.contains(other))) continue;
      if (el.closest(exclusionCss)) continue;
      if (displayed(el)) return el;
    }
    return null;
  } catch (e) {
    return {error: errorText(e)};
  }
};
)JS";

// fold(s): the page's typographic quotes, apostrophes and dashes as the
// ASCII ones the locator table writes, for comparing a page's words with
// the table's. The texts of messages keep theirs: their digests are kept.
std::string fold_function() {
  // Each lookalike character becomes a key of `LOOKALIKES` mapped to its single ASCII character.
  // The same characters, concatenated, form the regex character class, so `fold` replaces exactly
  // the characters that have a map entry.
  webdriver::json map = webdriver::json::object();
  std::string chars;
  for (const unicode::Lookalike& l : unicode::lookalikes()) {
    const std::string c = unicode::encode_utf8(std::u32string(1, l.c));
    map[c] = std::string(1, l.ascii);
    chars += c;
  }
  // `map.dump()` yields a JSON object literal, which is also valid JavaScript, so the map needs no
  // further quoting.
  return "const LOOKALIKES = " + map.dump() + ";\nconst fold = (s) => String(s).replace(/[" + chars +
         "]/g, (c) => LOOKALIKES[c]);\n";
}

}  // namespace

// The static is initialised on the first call; every later call returns the same string without
// rebuilding the lookalike map or the search functions.
const std::string& page_prelude() {
  static const std::string prelude = std::string(webdriver::kDisplayedFunction) + webdriver::kFirstMatchFunction +
                                     webdriver::kCountFunction + webdriver::kMatchStateFunction + kHelpers +
                                     fold_function() + search_row_functions();
  return prelude;
}

// Copies the whole prelude on each call. The scripts in this code keep the result in a static or
// an inline constant, so each is built once.
std::string page_script(std::string_view body) { return page_prelude() + std::string(body); }

}  // namespace quillomat::webclient
