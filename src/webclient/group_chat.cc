/*
 * Opens a group's chat for a job by typing the group's name into the search, reading every
 * displayed row with its section and group mark, and choosing the one row that choose_group_row
 * accepts. The chosen row is clicked. After the row-click pause, the chat header must name the
 * group and show a group sign before the search is left. Refusals and failures become job endings,
 * while lost contact with the browser is passed on. open_group_early may open the group before the
 * login check and sets group_open, so run_group_chat only opens it when that flag is still false.
 */
#include "webclient/group_chat.h"

#include <optional>

#include "core/output.h"
#include "core/status.h"
#include "core/unicode.h"
#include "webdriver/errors.h"
#include "webclient/element_helpers.h"
#include "webclient/locators.h"
#include "webclient/page_scripts.h"
#include "webclient/pauses.h"
#include "webclient/search_rows.h"

namespace quillomat::webclient {

using webdriver::Element;
using webdriver::json;
using webdriver::Key;
using webdriver::Session;

namespace {

// A chat that opened but is not certainly the group: nothing may be pasted.
class GroupChatError : public Error {
 public:
  using Error::Error;
};

// Each row from rowsRead comes back with a fourth value: whether the group mark's XPath, evaluated
// with the row as context node, finds any node.
constexpr const char* JS_GROUP_ROWS = R"JS(
const has = (xp, node) =>
  document.evaluate(xp, node, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null;
return rowsRead(arguments[0], arguments[1]).map((r) => [r[0], r[1], r[2], has(arguments[2], r[0])]);
)JS";

// [the header's lines, it shows a group's mark, it shows a participants
// line or "group info"], or null without a header.
constexpr const char* JS_GROUP_HEADER = R"JS(
const header = first(arguments[0]);
if (!header) return null;
const has = (xp) =>
  document.evaluate(xp, header, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null;
return [header.innerText.split('\n').map(norm).filter((l) => l), has(arguments[1]), has(arguments[2])];
)JS";

struct GroupRow {
  Element element;
  SearchRow row;
};

// Reads the rows in one script call. Any answer not shaped as a list of [element, text, section,
// flag] throws rather than being skipped, so a changed page cannot yield a partial row list.
std::vector<GroupRow> read_group_rows(Session& driver) {
  static const std::string script = page_script(JS_GROUP_ROWS);
  const json answer = driver.execute_script(
      script, json::array({xpath(Locator::Rows), header_words(), xpath(Locator::GroupMark)}));
  if (!answer.is_array()) throw PageScriptError("the group row scan returned " + answer.dump());
  std::vector<GroupRow> rows;
  for (const json& item : answer) {
    if (!item.is_array() || item.size() != 4 || !item[1].is_string() || !item[2].is_string() || !item[3].is_boolean()) {
      throw PageScriptError("the group row scan returned " + item.dump());
    }
    rows.push_back({driver.element_of(item[0]), {item[1].get<std::string>(), item[2].get<std::string>(), item[3].get<bool>()}});
  }
  return rows;
}

// The open chat must be the group: its header names it and shows it as a
// group, or a contact of the same name (or a list redrawn under the click)
// would get the message.
void require_group_open(Session& driver, const std::string& name) {
  static const std::string script = page_script(JS_GROUP_HEADER);
  const json answer = driver.execute_script(
      script, json::array({xpath(Locator::ChatHeader), xpath(Locator::GroupMark), xpath(Locator::GroupParticipants)}));
  if (answer.is_null()) throw GroupChatError("no chat opened for the group \"" + name + "\"");
  if (!answer.is_array() || answer.size() != 3 || !answer[0].is_array() || !answer[1].is_boolean() ||
      !answer[2].is_boolean()) {
    throw PageScriptError("the group header read returned " + answer.dump());
  }
  // The first string line is kept only for the error text. The header counts as named when any
  // line, once normalised, equals `name`.
  bool named = false;
  std::string first_line;
  for (const json& line : answer[0]) {
    if (!line.is_string()) continue;
    if (first_line.empty()) first_line = line.get<std::string>();
    named = named || normalised_name(line.get<std::string>()) == name;
  }
  if (!named) {
    throw GroupChatError("the chat that opened is \"" + first_line + "\", not the group \"" + name + "\"");
  }
  // Either the group mark or a participants line is enough; the chat is refused only when both are
  // absent.
  if (!answer[1].get<bool>() && !answer[2].get<bool>()) {
    throw GroupChatError("the chat \"" + name + "\" that opened shows no sign of a group");
  }
}

status::Ending refusal(status::Outcome outcome, const std::string& name, const std::string& error) {
  progress().flushed("Error: " + error);
  status::Ending ending{outcome, error};
  ending.fields["group"] = name;
  return ending;
}

// Opens the group's chat; an ending when the search cannot tell it.
std::optional<status::Ending> open_group(Session& driver, Pauses& pauses, const std::string& name) {
  progress().flushed("Searching for the group " + name + "...");
  Element search_box = wait_for_search_box(driver);
  // The pause's starting state is read before typing and handed to the pause taken after it.
  PauseFor filtered;
  filtered.before = pauses.before(driver, Pause::TypedNumber);
  type_into_search(driver, search_box, name);
  progress().flushed("Typed the group's name. Waiting for search results to filter...");
  pauses.take(driver, Pause::TypedNumber, filtered);

  std::vector<GroupRow> rows = read_group_rows(driver);
  std::vector<SearchRow> shown;
  for (const GroupRow& r : rows) shown.push_back(r.row);
  const GroupChoice choice = choose_group_row(name, shown);
  // Both refusals leave the search before their ending is returned; an ambiguous one also records
  // how many groups matched.
  if (choice.verdict != GroupChoice::Verdict::Chosen) {
    leave_search(driver, pauses, search_box);
    if (choice.verdict == GroupChoice::Verdict::NoSuchGroup) {
      return refusal(status::Outcome::NoSuchChat, name, "the search shows no group named \"" + name + "\"");
    }
    status::Ending ambiguous =
        refusal(status::Outcome::AmbiguousChat, name,
                std::to_string(choice.count) + " groups are named \"" + name + "\"; nothing is sent to any of them");
    ambiguous.fields["count"] = choice.count;
    return ambiguous;
  }

  progress().flushed("Opening the group " + name + "...");
  Element row = rows[choice.row].element;
  try {
    row.click();
  } catch (const std::exception& e) {
    // The list may have been drawn anew since the scan: the one row of the
    // group, read again, is clicked instead.
    if (!webdriver::is_stale(e)) throw;
    // Only a stale element is retried, and only once: the rows are read and chosen again, and any
    // verdict but Chosen throws before anything is pasted.
    std::vector<GroupRow> again = read_group_rows(driver);
    std::vector<SearchRow> now;
    for (const GroupRow& r : again) now.push_back(r.row);
    const GroupChoice still = choose_group_row(name, now);
    if (still.verdict != GroupChoice::Verdict::Chosen) throw GroupChatError("the group's row changed under the click");
    row = again[still.row].element;
    script_click(driver, row);
  }
  PauseFor opened;
  opened.name = name;
  pauses.take(driver, Pause::RowClick, opened);
  // The header check comes after the pause so the click has had time to open the chat. It throws
  // GroupChatError when the chat is not proved to be the group.
  require_group_open(driver, name);
  leave_search(driver, pauses, search_box);
  progress().flushed("The group's chat is open.");
  return std::nullopt;
}

}  // namespace

// Example: for "Team" with rows [group "Team" under the messages header, "Team" without a group
// mark, group "Team" under chats], only the third counts, giving Chosen with row 2 and count 1. A
// second such group would give Ambiguous with count 2.
GroupChoice choose_group_row(const std::string& name, const std::vector<SearchRow>& rows) {
  const std::string wanted = normalised_name(name);
  const std::string messages = unicode::ascii_lower(locator_words(Locator::MessagesSection).front());
  GroupChoice choice;
  // An empty normalised name matches nothing and keeps the default NoSuchGroup verdict.
  if (wanted.empty()) return choice;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SearchRow& r = rows[i];
    if (!r.group || r.section == messages || is_header_text(trimmed(r.text))) continue;
    if (normalised_name(row_name(r.text)) != wanted) continue;
    // Only the first match's index is kept; later matches only raise the count.
    if (choice.count++ == 0) choice.row = i;
  }
  choice.verdict = choice.count == 0   ? GroupChoice::Verdict::NoSuchGroup
                   : choice.count == 1 ? GroupChoice::Verdict::Chosen
                                       : GroupChoice::Verdict::Ambiguous;
  return choice;
}

namespace {

// Opens the group's chat; its refusal or failure ends the job.
Flow open_group_or_end(JobContext& job) {
  try {
    if (auto refused = open_group(job.driver, job.pauses, job.job.group)) return Flow::end(*refused);
    job.group_open = true;
    return Flow::next_step();
  } catch (const std::exception& e) {
    // Lost contact with the browser is passed on; any other error becomes this job's ending.
    if (webdriver::lost_contact(e) != webdriver::LostContact::No) throw;
    progress().flushed("Error opening the group: " + describe(e));
    // The page check reports what the page lacks.
    if (job.job.kind == Job::Kind::CheckPage) return Flow::next_step();
    // Nothing was pasted yet, so the failure is reported at the NotStarted stage, with the missing
    // locator when the error names one.
    status::Ending failed{status::failure_outcome(status::SendStage::NotStarted, false, job.job.sends()), describe(e)};
    if (const auto locator = missing_locator(e)) failed.locator = locator_name(*locator);
    failed.fields["group"] = job.job.group;
    return Flow::end(std::move(failed));
  }
}

}  // namespace

Flow open_group_early(JobContext& job) {
  // Whatever chat the run's last search opened, it is not open after this.
  if (job.open_chat) job.open_chat->reset();
  // Cleared so that, if this returns before opening the group, run_group_chat opens it later.
  job.group_open = false;
  try {
    wait_for_search_box(job.driver);
  } catch (const std::exception& e) {
    if (webdriver::lost_contact(e) != webdriver::LostContact::No) throw;
    progress().flushed("No search box yet (" + describe(e) + "); the group is searched after the login check.");
    return Flow::next_step();
  }
  return open_group_or_end(job);
}

Flow run_group_chat(JobContext& job) {
  // group_open is set only after open_group_or_end has opened and checked the group.
  if (job.group_open) return Flow::next_step();
  if (job.open_chat) job.open_chat->reset();
  return open_group_or_end(job);
}

}  // namespace quillomat::webclient
