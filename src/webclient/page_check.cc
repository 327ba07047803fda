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
#include "webclient/page_states.h"
#include "webclient/phases.h"
#include "webdriver/page_reads.h"
#include "webdriver/wait.h"

namespace quillomat::webclient {

using webdriver::json;
using webdriver::Session;
using ojson = nlohmann::ordered_json;

namespace {

// How long a wanted chat may take to open after the client showed a state.
constexpr double kChatWaitSeconds = 25.0;

// Arguments: [[name, xpath, is a notice], ...]. For each locator: how many
// nodes match, how many of them are shown elements, and the first shown
// one's tag and identifying attributes. A notice locator (whose
// alternatives match every element around its phrase) shows at most its
// notice: the innermost shown match outside messages and rows.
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
const out = [];
for (const [name, xpath, notice] of arguments[0]) {
  let snap;
  try {
    snap = document.evaluate(xpath, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
  } catch (e) {
    out.push({name: name, error: String(e && e.message !== undefined ? e.message : e)});
    continue;
  }
  let shown = 0, first = null;
  if (notice) {
    const found = noticeRead(xpath);
    if (found && !found.error) { shown = 1; first = describe(found); }
  } else {
    for (let i = 0; i < snap.snapshotLength; i++) {
      const node = snap.snapshotItem(i);
      if (node.nodeType !== Node.ELEMENT_NODE || !displayed(node)) continue;
      shown++;
      if (!first) first = describe(node);
    }
  }
  out.push({name: name, matches: snap.snapshotLength, shown: shown, first: first});
}
return out;
)JS";

struct Finding {
  std::string name;
  long matches = 0;
  long shown = 0;
  json first;  // null when nothing is shown
  std::string error;
};

std::vector<Finding> evaluate(Session& driver) {
  static const std::string script = notice_functions() + JS_EVALUATE_LOCATORS;
  json table = json::array();
  for (Locator l : kAllLocators) {
    table.push_back(json::array(
        {locator_name(l), xpath(l), l == Locator::Invalid || l == Locator::OpenElsewhere}));
  }
  const json answer = driver.execute_script(script, json::array({table}));
  if (!answer.is_array()) throw PageScriptError("the locator evaluation returned " + answer.dump());
  std::vector<Finding> out;
  for (const json& r : answer) {
    Finding f;
    f.name = r.value("name", "");
    f.matches = r.value("matches", 0L);
    f.shown = r.value("shown", 0L);
    f.first = r.contains("first") ? r["first"] : json(nullptr);
    f.error = r.value("error", "");
    out.push_back(std::move(f));
  }
  return out;
}

const Finding* find(const std::vector<Finding>& all, Locator l) {
  for (const Finding& f : all) {
    if (f.name == locator_name(l)) return &f;
  }
  return nullptr;
}

bool shows(const std::vector<Finding>& all, Locator l) {
  const Finding* f = find(all, l);
  return f && f->shown > 0;
}

std::string describe_first(const json& first) {
  if (!first.is_object()) return "-";
  std::string text = first.value("tag", "?");
  if (const auto attrs = first.find("attributes"); attrs != first.end() && attrs->is_object()) {
    for (const auto& [k, v] : attrs->items()) text += " " + k + "=\"" + (v.is_string() ? v.get<std::string>() : "") + "\"";
  }
  return text.size() > 90 ? text.substr(0, 87) + "..." : text;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

std::string right(long n, std::size_t width) {
  std::string text = std::to_string(n);
  return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

}  // namespace

void compile_replaced_locators(Session& driver) {
  const auto replaced = replaced_locators();
  if (replaced.empty()) return;
  static const std::string script = R"JS(
const rejected = [];
for (const [name, xpath] of arguments[0]) {
  try {
    document.createExpression(xpath, null);
  } catch (e) {
    rejected.push([name, String(e && e.message !== undefined ? e.message : e)]);
  }
}
return rejected;
)JS";
  json table = json::array();
  for (Locator l : replaced) table.push_back(json::array({locator_name(l), xpath(l)}));
  const json rejected = driver.execute_script(script, json::array({table}));
  if (!rejected.is_array()) throw PageScriptError("the locator check returned " + rejected.dump());
  if (rejected.empty()) return;
  const json& first = rejected.front();
  const std::string name = first.is_array() && first.size() == 2 && first[0].is_string() ? first[0].get<std::string>() : "?";
  const std::string why = first.is_array() && first.size() == 2 && first[1].is_string() ? first[1].get<std::string>() : "";
  throw SettingError("the locator file " + locator_file() + " (QUILLOMAT_LOCATORS) gives \"" + name +
                     "\" an XPath the browser rejects: " + why);
}

Flow run_page_check(JobContext& job) {
  Session& driver = job.driver;
  const SessionIdentity& id = job.id;
  const bool chat_wanted = job.job.opens_chat();
  auto& st = status::run();
  // The client's state, as the login check waits for it, but no scan.
  try {
    webdriver::wait_until(LOGIN_STATE_WAIT_SECONDS, "a login state", [&]() -> std::optional<bool> {
      driver.find_element(combined_xpath());
      return true;
    });
    if (chat_wanted) {
      // A loaded chat address shows the chat list before the chat.
      const std::string chat = join_alternatives({msg_xpath(), chat_header_xpath(), canvas_xpath()});
      webdriver::wait_until(kChatWaitSeconds, "the chat", [&]() -> std::optional<bool> {
        driver.find_element(chat);
        return true;
      });
    }
  } catch (const webdriver::WaitTimeout&) {
    // Reported by the evaluation: what the page shows matches nothing.
  }

  const std::vector<Finding> found = evaluate(driver);
  const auto [states, needed] = page_states([&](Locator l) { return shows(found, l); }, chat_wanted);
  ojson missing = ojson::array();
  std::string missing_line;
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
  for (const Finding& f : found) {
    const auto l = locator_named(f.name);
    const bool replaced = l && std::find(replaced_locators().begin(), replaced_locators().end(), *l) !=
                                   replaced_locators().end();
    const std::string name = f.name + (replaced ? "*" : "");
    if (!f.error.empty()) {
      progress().line(padded(name, 22) + "  rejected: " + f.error);
    } else {
      progress().line(padded(name, 22) + "  " + right(f.matches, 7) + "  " + right(f.shown, 5) + "  " +
                      describe_first(f.first));
    }
    ojson row = {{"name", f.name}, {"matches", f.matches}, {"shown", f.shown}, {"first", ojson(f.first)}};
    if (!f.error.empty()) row["error"] = f.error;
    locators.push_back(std::move(row));
  }
  if (!replaced_locators().empty()) progress().line("(* from the locator file " + locator_file() + ")");
  progress().line("Missing: " + (missing_line.empty() ? std::string("none") : missing_line));

  ojson event = {{"state", states}, {"locators", locators}, {"missing", missing}};
  try {
    driver.save_screenshot(id.PAGE_CHECK_PNG);
    event["screenshot"] = id.PAGE_CHECK_PNG;
  } catch (const std::exception& e) {
    progress().line("Screenshot failed: " + describe(e));
  }
  try {
    sys::write_file_atomic(sys::u8path(id.PAGE_CHECK_HTML), driver.page_source());
    event["source"] = id.PAGE_CHECK_HTML;
  } catch (const std::exception& e) {
    progress().line("Page source failed: " + describe(e));
  }
  st.emit("page_check", event);
  status::Ending checked{status::Outcome::Checked};
  checked.fields["missing"] = missing;
  return Flow::end(std::move(checked));
}

}  // namespace quillomat::webclient
