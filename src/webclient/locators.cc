#include "webclient/locators.h"

#include <array>
#include <filesystem>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "sys/fs.h"

namespace quillomat::webclient {

const std::vector<Locator> kAllLocators = {
    Locator::Msg,      Locator::Search,         Locator::Rows,   Locator::Invalid,    Locator::OkBtn,
    Locator::Send,     Locator::Caption,        Locator::Outgoing, Locator::OutgoingBubble, Locator::Canvas,
    Locator::ChatHeader, Locator::Messages,     Locator::OpenElsewhere, Locator::UseHere,
};

namespace {

// A locator file of this size is no table anyone wrote by hand.
constexpr std::uintmax_t kMaxLocatorFileBytes = 1 << 20;

struct Entry {
  const char* name;
  const char* subject;
  std::string xpath;
};

std::string outgoing_bubble_alternatives() {
  return join_alternatives({
      R"(//div[contains(@class, 'message-out')])",
      R"(//div[@data-testid='msg-container' and descendant::*[@data-testid='tail-out']])",
  });
}

// The built-in table, in the order of Locator.
const std::array<Entry, 14>& builtin_table() {
  static const std::array<Entry, 14> table = {{
      {"msg_xpath", "the composer",
       join_alternatives({
           R"(//div[@data-testid="conversation-compose-box-input"])",
           R"(//footer//div[@contenteditable="true"])",
       })},
      {"search_xpath", "the search box",
       join_alternatives({
           R"(//input[@type="text"])",
           R"(//input[@role="textbox"])",
           R"(//input[@aria-label="Search or start a new chat"])",
           R"(//div[@id="side"]//div[@contenteditable="true"])",
       })},
      {"rows_xpath", "the chat list's rows",
       join_alternatives({
           R"(//div[@id="pane-side"]//div[@role="row"])",
           R"(//div[@id="side"]//div[@role="row"])",
           R"(//div[@data-testid="chat-list"]//div[@role="row"])",
           R"(//div[@data-testid="chat-list-item"])",
       })},
      // Items 5 and 10 carry the typographic apostrophe U+2019 the client
      // renders.
      {"invalid_xpath", "the invalid-number notice",
       join_alternatives({
           R"(//*[contains(text(), 'Phone number shared via url is invalid')])",
           R"(//*[contains(text(), 'Phone number shared via URL is invalid')])",
           R"(//*[contains(text(), 'is not on WhatsApp')])",
           R"(//*[contains(text(), "isn't on WhatsApp")])",
           "//*[contains(text(), 'isn\u2019t on WhatsApp')]",
           R"(//*[contains(., 'Phone number shared via url is invalid')])",
           R"(//*[contains(., 'Phone number shared via URL is invalid')])",
           R"(//*[contains(., 'is not on WhatsApp')])",
           R"(//*[contains(., "isn't on WhatsApp")])",
           "//*[contains(., 'isn\u2019t on WhatsApp')]",
           R"(//*[contains(., 'not on WhatsApp')])",
           R"(//*[@data-animate-invalid-number='true'])",
       })},
      {"ok_btn_xpath", "a popup's OK button",
       join_alternatives({
           R"(//div[@role="button"][contains(., "OK") or contains(., "Ok") or contains(., "Close") or contains(., "Okay")])",
           R"(//button[contains(., "OK") or contains(., "Ok") or contains(., "Close") or contains(., "Okay")])",
       })},
      {"send_xpath", "the media preview's send button",
       join_alternatives({
           R"(//*[@data-icon="send"])",
           R"(//*[@data-testid="send"])",
           R"(//*[@aria-label="Send"])",
           R"(//*[contains(@data-icon, "send")])",
           R"(//*[contains(@data-testid, "send")])",
           R"(//*[contains(@aria-label, "send")])",
           R"(//*[contains(@aria-label, "Send")])",
           R"(//button[contains(., "Send")])",
           R"(//div[@role="button"][contains(., "Send")])",
       })},
      {"caption_xpath", "the caption box",
       join_alternatives({
           R"(//div[@data-testid="media-editor-caption-input"])",
           R"(//div[contains(@class, "lexical-rich-text-input")]//div[@contenteditable="true"])",
           R"(//div[@aria-label="Add a caption"])",
           R"(//div[@placeholder="Add a caption"])",
       })},
      {"outgoing_xpath", "an outgoing message",
       join_alternatives({
           outgoing_bubble_alternatives(),
           R"(//div[descendant::*[contains(@data-testid, 'msg-check') or contains(@data-testid, 'msg-dblcheck')]])",
       })},
      {"outgoing_bubble_xpath", "an outgoing message's bubble", outgoing_bubble_alternatives()},
      {"canvas_xpath", "the QR canvas", "//canvas"},
      {"chat_header_xpath", "the open chat's header",
       join_alternatives({
           R"(//div[@id="main"]//header)",
           R"(//*[@data-testid="conversation-header"])",
       })},
      {"messages_xpath", "a message of the open chat",
       join_alternatives({
           R"(//div[contains(@class, 'message-in')])",
           R"(//div[contains(@class, 'message-out')])",
           R"(//div[@data-testid='msg-container'])",
       })},
      // Read as the invalid-number notice is: the innermost shown match
      // outside messages and rows, since the second alternative matches every
      // element around the phrase.
      {"open_elsewhere_xpath", "the notice that the client is open in another window",
       join_alternatives({
           R"(//*[contains(text(), 'is open in another window')])",
           R"(//*[contains(., 'is open in another window')])",
       })},
      {"use_here_xpath", "the notice's \"Use here\" button",
       join_alternatives({
           R"(//div[@role="button"][normalize-space(.)="Use here"])",
           R"(//button[normalize-space(.)="Use here"])",
       })},
  }};
  return table;
}

// The composed locators, which a file cannot replace: their parts.
struct Composed {
  const char* name;
  const char* parts;
};
constexpr Composed kComposed[] = {
    {"combined_xpath", "msg_xpath, canvas_xpath, invalid_xpath, search_xpath and open_elsewhere_xpath"},
    {"login_done_xpath", "msg_xpath, invalid_xpath and search_xpath"},
    {"dispatch_wait_xpath", "msg_xpath, invalid_xpath and open_elsewhere_xpath"},
    {"status_xpath", "outgoing_xpath"},
};

struct InUse {
  std::array<std::optional<std::string>, 14> replaced;
  std::string file;
};

InUse& in_use() {
  static InUse state;
  return state;
}

std::size_t index_of(Locator locator) { return static_cast<std::size_t>(locator); }

std::string names_list() {
  std::string out;
  for (Locator l : kAllLocators) out += (out.empty() ? "" : ", ") + std::string(locator_name(l));
  return out;
}

}  // namespace

const char* locator_name(Locator locator) { return builtin_table()[index_of(locator)].name; }
const char* locator_subject(Locator locator) { return builtin_table()[index_of(locator)].subject; }

std::optional<Locator> locator_named(std::string_view name) {
  for (Locator l : kAllLocators) {
    if (name == locator_name(l)) return l;
  }
  return std::nullopt;
}

std::string join_alternatives(std::initializer_list<std::string_view> alternatives) {
  std::string out;
  for (std::string_view alt : alternatives) {
    if (!out.empty()) out += " | ";
    out += alt;
  }
  return out;
}

const std::string& builtin_xpath(Locator locator) { return builtin_table()[index_of(locator)].xpath; }

const std::string& xpath(Locator locator) {
  const auto& replaced = in_use().replaced[index_of(locator)];
  return replaced ? *replaced : builtin_xpath(locator);
}

void use_locator_file(const std::string& path) {
  const auto fail = [&](const std::string& why) -> SettingError {
    return SettingError("the locator file " + path + " (QUILLOMAT_LOCATORS) " + why);
  };
  std::string text;
  try {
    std::error_code ec;
    const auto p = sys::u8path(path);
    if (std::filesystem::is_directory(p, ec)) throw Error("it is a directory");
    const auto size = std::filesystem::file_size(p, ec);
    if (!ec && size > kMaxLocatorFileBytes) throw Error("it is larger than 1 MiB");
    text = sys::read_file(p);
  } catch (const std::exception& e) {
    throw fail("cannot be read: " + std::string(e.what()));
  }
  nlohmann::json table;
  try {
    table = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw fail("is not JSON: " + std::string(e.what()));
  }
  if (!table.is_object()) throw fail("must hold one JSON object of locator names and XPath texts");
  InUse next;
  next.file = path;
  for (const auto& [name, value] : table.items()) {
    const auto locator = locator_named(name);
    if (!locator) {
      for (const Composed& c : kComposed) {
        if (name == c.name) {
          throw fail("names \"" + name + "\", which is composed of " + c.parts + "; replace those instead");
        }
      }
      throw fail("names \"" + name + "\", which is no locator; the locators are " + names_list());
    }
    if (!value.is_string() || value.get<std::string>().empty()) {
      throw fail("gives \"" + name + "\" " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                 "; give it an XPath as a non-empty text");
    }
    next.replaced[index_of(*locator)] = value.get<std::string>();
  }
  in_use() = std::move(next);
}

std::vector<Locator> replaced_locators() {
  std::vector<Locator> out;
  for (Locator l : kAllLocators) {
    if (in_use().replaced[index_of(l)]) out.push_back(l);
  }
  return out;
}

const std::string& locator_file() { return in_use().file; }

void use_builtin_locators() { in_use() = InUse{}; }

std::string combined_xpath() {
  return join_alternatives({msg_xpath(), canvas_xpath(), invalid_xpath(), search_xpath(), open_elsewhere_xpath()});
}

std::string login_done_xpath() { return join_alternatives({msg_xpath(), invalid_xpath(), search_xpath()}); }

std::string dispatch_wait_xpath() { return join_alternatives({msg_xpath(), invalid_xpath(), open_elsewhere_xpath()}); }

std::string status_xpath() {
  return "(" + outgoing_xpath() +
         ")[last()]//*[contains(@aria-label, 'Sent') or contains(@aria-label, 'Delivered') or "
         "contains(@aria-label, 'Read') or contains(@aria-label, 'sent') or contains(@aria-label, "
         "'delivered') or contains(@aria-label, 'read') or @data-testid='msg-check' or "
         "@data-testid='msg-dblcheck' or @data-testid='msg-dblcheck-ack' or contains(@data-testid, "
         "'msg-check') or contains(@data-testid, 'msg-dblcheck')]";
}

std::string missing_text(Locator missing, double seconds, std::initializer_list<Locator> nor) {
  std::ostringstream out;
  out << "no match for " << locator_name(missing) << " (" << locator_subject(missing) << ") within " << seconds
      << " s";
  bool first = true;
  for (Locator other : nor) {
    out << (first ? ", nor for " : " or ") << locator_name(other) << " (" << locator_subject(other) << ")";
    first = false;
  }
  return out.str();
}

std::string missing_text(Locator missing) {
  return std::string("no match for ") + locator_name(missing) + " (" + locator_subject(missing) + ")";
}

std::optional<Locator> missing_locator(const std::exception& e) {
  if (const auto* m = dynamic_cast<const LocatorMissing*>(&e)) return m->locator();
  return std::nullopt;
}

void report_missing_locator(const std::exception& e) {
  if (const auto locator = missing_locator(e)) status::run().set_locator(locator_name(*locator));
}

}  // namespace quillomat::webclient
