/*
 * Checks the locator table against the live page. `evaluate` sends every non-composed entry to one
 * in-page script and turns each answer row into a `Finding`; group-only entries are sent only when
 * a group is wanted. `run_page_check` waits for a login state, and for the chat when one is
 * wanted, then evaluates the table. It then asks `page_states` which states the page shows and
 * which locators those states need, prints the table, and emits a `page_check` event with
 * screenshot and source paths before ending the run `Checked`. `compile_replaced_locators` stands
 * apart: it only compiles the XPath and CSS entries a locator file replaced, and throws on the
 * first one the browser rejects.
 */
#include "webclient/page_check.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/output.h"
#include "core/settings.h"
#include "core/status.h"
#include "sys/fs.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/page_states.h"
#include "webclient/phases.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using webdriver::json;
using webdriver::Session;
using ojson = nlohmann::ordered_json;

namespace {

// How long a wanted chat may take to open after the client showed a state.
constexpr double kChatWaitSeconds = 25.0;

// Arguments: [[name, kind, value, is a notice], ...], notice_exclusion_css.
// For each entry: how many nodes match, how many of them are shown
// elements, and the first shown one's tag and identifying attributes. An
// XPath or CSS entry matches what it selects; a word list, the elements
// whose own text is one of its words; a label or icon map, the elements
// that carry one of its labels or icons; a mark list, those that carry one
// of its labels or icon names. A notice locator (whose
// alternatives match every element around its phrase) shows at most its
// notice: the innermost shown match outside notice_exclusion_css.
constexpr const char* JS_EVALUATE_LOCATORS = R"JS(
const keep = ['id', 'class', 'role', 'aria-label', 'data-testid', 'data-icon', 'title', 'type',
              'contenteditable', 'placeholder'];
const describe = (el) => {
  const attributes = {};
  for (const a of keep) {
    const v = el.getAttribute(a);
    if (v !== null && v !== '') attributes[a] = v.length > 60 ? v.slice(0, 57) + '...' : v;
  }
  return {tag: el.tagName.toLowerCase(), attributes: attributes};
};
const withWord = (words) => {
  const wanted = new Set(words.map((w) => fold(norm(w)).toLowerCase()));
  const found = new Set();
  const walker = document.createTreeWalker(document.body || document.documentElement, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (t.data.length <= 40 && t.parentElement && wanted.has(fold(norm(t.data)).toLowerCase())) found.add(t.parentElement);
  }
  return [...found];
};
const carrying = (selector, names, attributes, fold) => {
  const wanted = new Set(Object.keys(names).map(fold));
  return [...document.querySelectorAll(selector)].filter(
      (el) => attributes.some((a) => el.hasAttribute(a) && wanted.has(fold(el.getAttribute(a)))));
};
const nodesOf = (kind, value) => {
  switch (kind) {
    case 'xpath': return matches(value);
    case 'css': return [...document.querySelectorAll(value)];
    case 'words': return withWord(value);
    case 'word': return withWord([value]);
    case 'labels': return carrying('[aria-label]', value, ['aria-label'], (s) => s.trim().toLowerCase());
    case 'icons': return carrying('[data-icon], [data-testid]', value, ['data-icon', 'data-testid'], (s) => s);
    case 'marks': {
      const names = Object.fromEntries(value.map((v) => [v, true]));
      return carrying('[aria-label], [data-icon], [data-testid]', names, ['aria-label', 'data-icon', 'data-testid'],
                      (s) => s.trim().toLowerCase());
    }
  }
  return [];
};
const out = [];
for (const [name, kind, value, notice] of arguments[0]) {
  let nodes;
  try {
    nodes = nodesOf(kind, value);
  } catch (e) {
    out.push({name: name, error: errorMessage(e)});
    continue;
  }
  let shown = 0, shownFirst = null;
  if (notice) {
    const found = noticeRead(value, arguments[1]);
    if (found && !found.error) { shown = 1; shownFirst = describe(found); }
  } else {
    for (const node of nodes) {
      if (node.nodeType !== Node.ELEMENT_NODE || !displayed(node)) continue;
      shown++;
      if (!shownFirst) shownFirst = describe(node);
    }
  }
  out.push({name: name, matches: nodes.length, shown: shown, first: shownFirst});
}
return out;
)JS";

// One row of the script's answer. `matches` counts every node selected, while `shown` counts only
// displayed elements, and is at most 1 for a notice locator. A row whose nodes could not be
// computed carries only `name` and `error`, so its counts stay 0 and `first` is null.
struct Finding {
  std::string name;
  long matches = 0;
  long shown = 0;
  json first;  // null when nothing is shown
  std::string error;
};

// A group's own locators are reported only when a group's chat is wanted.
bool group_only(Locator l) {
  return l == Locator::GroupMark || l == Locator::GroupParticipants || l == Locator::AdminsOnly ||
         l == Locator::LeftGroup;
}

// Builds the table and parses the answer for the page check; the answer comes back in the table's
// order, one row per entry sent.
std::vector<Finding> evaluate(Session& driver, bool group) {
  static const std::string script = page_script(JS_EVALUATE_LOCATORS);
  json table = json::array();
  for (const LocatorEntry& e : locator_table()) {
    // Composed entries are never sent, so they get no `Finding`. For them, and for group-only
    // entries when no group is wanted, `find` returns nullptr and `shows` says false.
    if (e.kind == LocatorKind::Composed || (!group && group_only(e.id))) continue;
    table.push_back(json::array({e.name, locator_kind_name(e.kind), locator_value(e.id), e.notice}));
  }
  // The whole table goes in a single `execute_script` call, with the notice exclusion CSS as the
  // second argument, so one round trip covers every entry.
  const json answer =
      driver.execute_script(script, json::array({table, locator_value(Locator::NoticeExclusion)}));
  if (!answer.is_array()) throw PageScriptError("the locator evaluation returned " + answer.dump());
  std::vector<Finding> out;
  for (const json& r : answer) {
    Finding f;
    f.name = r.value("name", "");
    f.matches = r.value("matches", 0L);
    f.shown = r.value("shown", 0L);
    // The script sets `first` to null when nothing is shown and leaves it out of an error row;
    // both end up as a JSON null here.
    f.first = r.contains("first") ? r["first"] : json(nullptr);
    f.error = r.value("error", "");
    out.push_back(std::move(f));
  }
  return out;
}

// Linear search by name: the first `Finding` whose name equals the locator's name, or nullptr when
// that locator was not evaluated.
const Finding* find(const std::vector<Finding>& all, Locator l) {
  for (const Finding& f : all) {
    if (f.name == locator_name(l)) return &f;
  }
  return nullptr;
}

// An entry that errored counts as not shown, since its `shown` stays 0.
bool shows(const std::vector<Finding>& all, Locator l) {
  const Finding* f = find(all, l);
  return f && f->shown > 0;
}

// Renders the first shown match as its tag followed by ` key="value"` for each attribute, with
// non-string values as empty quotes. A result longer than 90 characters is cut to 87 plus "...",
// so the column never exceeds 90.
std::string describe_first(const json& first) {
  if (!first.is_object()) return "-";
  std::string text = first.value("tag", "?");
  if (const auto attrs = first.find("attributes"); attrs != first.end() && attrs->is_object()) {
    for (const auto& [k, v] : attrs->items()) text += " " + k + "=\"" + (v.is_string() ? v.get<std::string>() : "") + "\"";
  }
  return text.size() > 90 ? text.substr(0, 87) + "..." : text;
}

// Never truncates: a name longer than `width` keeps its full length and pushes that row's later
// columns to the right.
std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

// Right-aligns a number: right(42, 7) gives five spaces then "42". A number wider than `width`
// comes back unpadded.
std::string right(long n, std::size_t width) {
  std::string text = std::to_string(n);
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

}  // namespace

void compile_replaced_locators(Session& driver) {
  json table = json::array();
  for (Locator l : replaced_locators()) {
    const LocatorKind kind = locator_entry(l).kind;
    // Only XPath and CSS entries are compiled; replaced entries of other kinds (words, labels,
    // icons, marks) are not checked here.
    if (kind == LocatorKind::XPath || kind == LocatorKind::Css) {
      table.push_back(json::array({locator_name(l), locator_kind_name(kind), xpath(l)}));
    }
  }
  // With no replaced XPath or CSS entry, no script runs at all.
  if (table.empty()) return;
  // Compiled, not run: a selector is tried on an empty fragment.
  static const std::string script = page_script(R"JS(
const rejected = [];
for (const [name, kind, text] of arguments[0]) {
  try {
    if (kind === 'css') document.createDocumentFragment().querySelector(text);
    else document.createExpression(text, null);
  } catch (e) {
    rejected.push([name, errorMessage(e)]);
  }
}
return rejected;
)JS");
  // The script answers with a list of [name, message] pairs, one for each entry the browser would
  // not compile; an empty list means every one compiled.
  const json rejected = driver.execute_script(script, json::array({table}));
  if (!rejected.is_array()) throw PageScriptError("the locator check returned " + rejected.dump());
  if (rejected.empty()) return;
  // Only the first rejected entry is named in the error; any others are not reported by this
  // throw.
  const json& first = rejected.front();
  // A malformed pair gives the name "?" and an empty reason rather than a `PageScriptError`, so
  // the setting error is still thrown.
  const std::string name = first.is_array() && first.size() == 2 && first[0].is_string() ? first[0].get<std::string>() : "?";
  const std::string why = first.is_array() && first.size() == 2 && first[1].is_string() ? first[1].get<std::string>() : "";
  const auto named = locator_named(name);
  // The kind is looked up again from the returned name to word the message; a name that matches no
  // locator is described as an XPath.
  const bool css = named && locator_entry(*named).kind == LocatorKind::Css;
  throw SettingError("the locator file " + locator_file() + " (QUILLOMAT_LOCATORS) gives \"" + name + "\" " +
                     (css ? "a CSS selector" : "an XPath") + " the browser rejects: " + why);
}

Flow run_page_check(JobContext& job) {
  Session& driver = job.driver;
  const SessionIdentity& id = job.id;
  const bool chat_wanted = job.job.opens_chat();
  auto& st = job.st;
  // The client's state, as the login check waits for it, but no scan.
  try {
    // The predicate returns true once `find_element` on the combined login-state locator succeeds,
    // so this wait ends at the first state the client shows.
    webdriver::wait_until(LOGIN_STATE_WAIT_SECONDS, "a login state", [&]() -> std::optional<bool> {
      driver.find_element(xpath(Locator::Combined));
      return true;
    });
    // The chat wait runs after the login wait, and any one of the message, chat header or canvas
    // locators ends it.
    if (chat_wanted) {
      // A loaded chat address shows the chat list before the chat.
      const std::string chat = join_alternatives({xpath(Locator::Msg), xpath(Locator::ChatHeader), xpath(Locator::Canvas)});
      webdriver::wait_until(kChatWaitSeconds, "the chat", [&]() -> std::optional<bool> {
        driver.find_element(chat);
        return true;
      });
    }
  } catch (const webdriver::WaitTimeout&) {
    // Reported by the evaluation: what the page shows matches nothing.
  }

  // `page_states` is handed `shows` over the same findings, so the states it reports and the table
  // printed below come from a single evaluation.
  const bool group = !job.job.group.empty();
  const std::vector<Finding> found = evaluate(driver, group);
  auto [states, needed] = page_states([&](Locator l) { return shows(found, l); }, chat_wanted);
  // A group's chat shows itself as one in its header.
  if (group && std::find(needed.begin(), needed.end(), Locator::ChatHeader) != needed.end()) {
    // `GroupMark` is evaluated only when a group is wanted, so its `Finding` exists whenever it is
    // added here.
    needed.push_back(Locator::GroupMark);
  }
  ojson missing = ojson::array();
  std::string missing_line;
  // `missing` keeps the order of `needed`. A needed locator that errored, or that was not
  // evaluated, is listed as missing just like one that shows nothing.
  for (Locator l : needed) {
    const Finding* f = find(found, l);
    if (f && f->shown > 0) continue;
    missing.push_back(locator_name(l));
    missing_line += (missing_line.empty() ? "" : ", ") + std::string(locator_name(l)) + " (" + locator_subject(l) + ")";
  }

  std::string state_line;
  for (const std::string& s : states) state_line += (state_line.empty() ? "" : ", ") + s;
  progress().line("Page check: the page shows " + state_line + ".");
  progress().line(padded("Locator", 22) + "  matches  shown  first shown match");
  ojson locators = ojson::array();
  // One list: iterators of two calls' copies would never meet.
  const std::vector<Locator> from_file = replaced_locators();
  // Rows print in the order the script returned them, which is the locator table's order without
  // composed and skipped group-only entries.
  for (const Finding& f : found) {
    const auto l = locator_named(f.name);
    // A star marks the entries the locator file replaced; the event's rows below keep the plain
    // name.
    const bool replaced = l && std::find(from_file.begin(), from_file.end(), *l) != from_file.end();
    const std::string name = f.name + (replaced ? "*" : "");
    if (!f.error.empty()) {
      progress().line(padded(name, 22) + "  rejected: " + f.error);
    } else {
      progress().line(padded(name, 22) + "  " + right(f.matches, 7) + "  " + right(f.shown, 5) + "  " +
                      describe_first(f.first));
    }
    // `ordered_json` keeps the keys in the order written here, so every row's fields appear as
    // name, matches, shown, first.
    ojson row = {{"name", f.name}, {"matches", f.matches}, {"shown", f.shown}, {"first", ojson(f.first)}};
    if (!f.error.empty()) row["error"] = f.error;
    locators.push_back(std::move(row));
  }
  if (!from_file.empty()) progress().line("(* from the locator file " + locator_file() + ")");
  progress().line("Missing: " + (missing_line.empty() ? std::string("none") : missing_line));

  ojson event = {{"state", states}, {"locators", locators}, {"missing", missing}};
  // The screenshot and the page source are each written on a best-effort basis: a failure only
  // prints a line and leaves its key out of the event.
  try {
    driver.save_screenshot(id.PAGE_CHECK_PNG);
    event["screenshot"] = id.PAGE_CHECK_PNG;
  } catch (const std::exception& e) {
    progress().line("Screenshot failed: " + describe(e));
  }
  try {
    // The page source is written through `write_file_atomic`, at the path the session identity
    // gives.
    sys::write_file_atomic(sys::u8path(id.PAGE_CHECK_HTML), driver.page_source());
    event["source"] = id.PAGE_CHECK_HTML;
  } catch (const std::exception& e) {
    progress().line("Page source failed: " + describe(e));
  }
  // The event is emitted before the run ends. The run ends `Checked` whether or not anything is
  // missing; an empty `missing` means every needed locator showed.
  st.emit(status::Event::PageCheck, event);
  status::Ending checked{status::Outcome::Checked};
  checked.fields["missing"] = missing;
  return Flow::end(std::move(checked));
}

}  // namespace quillomat::webclient
