/*
 * Keeps one table of named locators that the web client uses to find and read the page: XPaths,
 * CSS selectors, word lists, and maps of labels or icons to delivery levels. Each entry has a
 * built-in value, and a JSON file named by QUILLOMAT_LOCATORS can replace any entry that is not
 * composed. A composed entry is built from the current values of its parts, either as an XPath
 * union or by its own compose function. table() builds the entries and an index by Locator once.
 * use_locator_file validates a whole file and then swaps the in-use state in one step, and every
 * lookup such as xpath() or locator_value() reads that state.
 */
#include "webclient/locators.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/json_input.h"
#include "core/status.h"
#include "core/unicode.h"
#include "sys/fs.h"
#include "sys/owned_file.h"

namespace quillomat::webclient {

using webdriver::json;
using ojson = nlohmann::ordered_json;

namespace {

// A locator file of this size is no table anyone wrote by hand.
constexpr std::uintmax_t kMaxLocatorFileBytes = 1 << 20;

// The delivery levels the labels and icons name, lowest first.
constexpr const char* kLevels[] = {"pending", "sent", "delivered", "read"};

// Returns the level's position in kLevels, or -1 for a non-string or an unknown word; "delivered"
// gives 2. marking keeps names at 1 or above (sent and beyond), and kind_problem accepts any level
// at 0 or above.
int level_index(const json& level) {
  if (!level.is_string()) return -1;
  for (int i = 0; i < static_cast<int>(std::size(kLevels)); ++i) {
    if (level.get_ref<const std::string&>() == kLevels[i]) return i;
  }
  return -1;
}

// Builds the JSON array that a Words or Marks entry holds as its built-in value.
json words(std::initializer_list<const char*> list) {
  json out = json::array();
  for (const char* w : list) out.push_back(w);
  return out;
}

// Puts the separator before an item only once the output already holds text, so {"a","b","c"} with
// " | " gives "a | b | c".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : std::string(separator)) + item;
  return out;
}

// XPath 1.0 has no escapes: a text is quoted with the quote it lacks, else
// put together with concat().
std::string xpath_literal(const std::string& text) {
  // A text without an apostrophe is wrapped in apostrophes, and one without a double quote is
  // wrapped in double quotes. The concat() branch is reached only when the text holds both kinds,
  // so it always yields at least two pieces, which XPath's concat needs. For a'b"c it gives
  // concat('a', "'", 'b"c').
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t quote = text.find('\''); quote != std::string::npos; quote = text.find('\'', start)) {
    if (quote > start) pieces.push_back("'" + text.substr(start, quote - start) + "'");
    pieces.push_back("\"'\"");
    start = quote + 1;
  }
  if (start < text.size()) pieces.push_back("'" + text.substr(start) + "'");
  return "concat(" + joined(pieces, ", ") + ")";
}

// A text of the page as the table writes its phrases: XPath 1.0 compares
// code points, and the page writes ’ where the table has '.
std::string folded(const std::string& of) {
  // XPath translate() maps the nth character of its second argument to the nth of its third, so
  // the pairs stay aligned only while each look-alike adds exactly one character to each side.
  std::string from;
  std::string to;
  for (const unicode::Lookalike& l : unicode::lookalikes()) {
    from += unicode::encode_utf8(std::u32string(1, l.c));
    to += l.ascii;
  }
  return "translate(" + of + ", " + xpath_literal(from) + ", " + xpath_literal(to) + ")";
}

// Whether `of` (".", "text()") holds `phrase`, look-alikes as one.
std::string holds(const std::string& of, const std::string& phrase) {
  // Folds both sides of the comparison: the page's text through translate() when the XPath is
  // evaluated, and the phrase in C++ here. This lets "isn't on WhatsApp" match page text written
  // with a typographic apostrophe.
  return "contains(" + folded(of) + ", " + xpath_literal(unicode::fold_lookalikes(phrase)) + ")";
}

// The default composition joins each part's XPath with the union operator. get<std::string> throws
// for a part that is not a text, so a composed entry whose parts include label or icon maps needs
// its own compose function, as Status has.
std::string union_of(const std::vector<const json*>& parts) {
  std::vector<std::string> alternatives;
  for (const json* p : parts) alternatives.push_back(p->get<std::string>());
  return joined(alternatives, " | ");
}

// The names a label or icon map gives a level that shows the message went
// out (sent or beyond), lowest level first.
std::vector<std::string> marking(const json& map) {
  // The stable sort orders names by level and keeps the object's own iteration order within a
  // level. With the built-in icons, msg-time (pending) is left out, and the result is msg-check,
  // msg-dblcheck, msg-dblcheck-ack.
  std::vector<std::pair<int, std::string>> found;
  for (const auto& [name, level] : map.items()) {
    if (level_index(level) >= 1) found.emplace_back(level_index(level), name);
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& level_and_name : found) out.push_back(std::move(level_and_name.second));
  return out;
}

// A mark inside the last outgoing message: a label as the client writes it
// or in lower case, an icon by its name or inside a longer test id (one that
// holds another marking icon's name is found through that one).
std::string status_marks(const std::vector<const json*>& parts) {
  // parts follows the Status entry's parts list: [0] Outgoing, [1] StatusLabels, [2] StatusIcons,
  // [3] StatusFailed, so changing that list's order breaks these indexes.
  const std::vector<std::string> labels = marking(*parts[1]);
  const std::vector<std::string> icons = marking(*parts[2]);
  std::vector<std::string> terms;
  for (const std::string& l : labels) terms.push_back("contains(@aria-label, " + xpath_literal(l) + ")");
  // Adds a lower-case variant only where it differs, so "Sent" also gives a term for "sent".
  for (const std::string& l : labels) {
    if (unicode::ascii_lower(l) != l) terms.push_back("contains(@aria-label, " + xpath_literal(unicode::ascii_lower(l)) + ")");
  }
  for (const std::string& i : icons) terms.push_back("@data-testid=" + xpath_literal(i));
  // An icon name that contains another marking icon name needs no contains() term of its own. With
  // the built-ins, msg-dblcheck and msg-dblcheck-ack both contain msg-check, so only
  // contains(@data-testid, 'msg-check') is added, while each name still gets its exact-match term.
  for (const std::string& i : icons) {
    const bool covered = std::any_of(icons.begin(), icons.end(),
                                     [&](const std::string& o) { return o != i && i.find(o) != std::string::npos; });
    if (!covered) terms.push_back("contains(@data-testid, " + xpath_literal(i) + ")");
  }
  // The failed mark ends the wait too: no tick follows it.
  for (const json& w : *parts[3]) {
    const std::string word = w.get<std::string>();
    terms.push_back("contains(@aria-label, " + xpath_literal(word) + ")");
    terms.push_back("@data-icon=" + xpath_literal(word) + " or @data-testid=" + xpath_literal(word));
  }
  // With no terms, the predicate would be empty and the XPath invalid, so false() keeps it valid
  // and matching nothing.
  if (terms.empty()) terms.push_back("false()");
  // [last()] applied to the parenthesised union takes the last outgoing match in document order.
  // The predicate then looks for a marked element anywhere beneath it.
  return "(" + parts[0]->get<std::string>() + ")[last()]//*[" + joined(terms, " or ") + "]";
}

// Non-composed entries carry their built-in value. Composed ones carry nullptr, their parts, and
// optionally a compose function. Within values_from's second pass, a composed entry that uses
// another composed entry must come after it in this list: Combined, LoginDone and DispatchWait all
// come after Restriction. outgoing_bubble is shared, so Outgoing and OutgoingBubble start from the
// same bubble XPath.
std::vector<LocatorEntry> make_table() {
  using K = LocatorKind;
  const std::string outgoing_bubble = join_alternatives({
      R"(//div[contains(@class, 'message-out')])",
      R"(//div[@data-testid='msg-container' and descendant::*[@data-testid='tail-out']])",
  });
  return {
      {Locator::Msg, "msg_xpath", "the composer", K::XPath,
       join_alternatives({
           R"(//div[@data-testid="conversation-compose-box-input"])",
           R"(//footer//div[@contenteditable="true"])",
       })},
      {Locator::Search, "search_xpath", "the search box", K::XPath,
       join_alternatives({
           R"(//input[@type="text"])",
           R"(//input[@role="textbox"])",
           R"(//input[@aria-label="Search or start a new chat"])",
           R"(//div[@id="side"]//div[@contenteditable="true"])",
       })},
      {Locator::Rows, "rows_xpath", "the chat list's rows", K::XPath,
       join_alternatives({
           R"(//div[@id="pane-side"]//div[@role="row"])",
           R"(//div[@id="side"]//div[@role="row"])",
           R"(//div[@data-testid="chat-list"]//div[@role="row"])",
           R"(//div[@data-testid="chat-list-item"])",
       })},
      // Phrases with an apostrophe match the page's typographic one too.
      {Locator::Invalid, "invalid_xpath", "the invalid-number notice", K::XPath,
       join_alternatives({
           R"(//*[contains(text(), 'Phone number shared via url is invalid')])",
           R"(//*[contains(text(), 'Phone number shared via URL is invalid')])",
           R"(//*[contains(text(), 'is not on WhatsApp')])",
           "//*[" + holds("text()", "isn't on WhatsApp") + "]",
           R"(//*[contains(., 'Phone number shared via url is invalid')])",
           R"(//*[contains(., 'Phone number shared via URL is invalid')])",
           R"(//*[contains(., 'is not on WhatsApp')])",
           "//*[" + holds(".", "isn't on WhatsApp") + "]",
           R"(//*[contains(., 'not on WhatsApp')])",
           R"(//*[@data-animate-invalid-number='true'])",
       }),
       true},
      {Locator::OkBtn, "ok_btn_xpath", "a popup's OK button", K::XPath,
       join_alternatives({
           R"(//div[@role="button"][contains(., "OK") or contains(., "Ok") or contains(., "Close") or contains(., "Okay")])",
           R"(//button[contains(., "OK") or contains(., "Ok") or contains(., "Close") or contains(., "Okay")])",
       })},
      {Locator::Send, "send_xpath", "the media preview's send button", K::XPath,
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
      {Locator::Caption, "caption_xpath", "the caption box", K::XPath,
       join_alternatives({
           R"(//div[@data-testid="media-editor-caption-input"])",
           R"(//div[contains(@class, "lexical-rich-text-input")]//div[@contenteditable="true"])",
           R"(//div[@aria-label="Add a caption"])",
           R"(//div[@placeholder="Add a caption"])",
       })},
      {Locator::Outgoing, "outgoing_xpath", "an outgoing message", K::XPath,
       join_alternatives({
           outgoing_bubble,
           R"(//div[descendant::*[contains(@data-testid, 'msg-check') or contains(@data-testid, 'msg-dblcheck')]])",
       })},
      {Locator::OutgoingBubble, "outgoing_bubble_xpath", "an outgoing message's bubble", K::XPath, outgoing_bubble},
      {Locator::Canvas, "canvas_xpath", "the QR canvas", K::XPath, "//canvas"},
      {Locator::ChatHeader, "chat_header_xpath", "the open chat's header", K::XPath,
       join_alternatives({
           R"(//div[@id="main"]//header)",
           R"(//*[@data-testid="conversation-header"])",
       })},
      {Locator::Messages, "messages_xpath", "a message of the open chat", K::XPath,
       join_alternatives({
           R"(//div[contains(@class, 'message-in')])",
           R"(//div[contains(@class, 'message-out')])",
           R"(//div[@data-testid='msg-container'])",
       })},
      // Its second alternative matches every element around the phrase.
      {Locator::OpenElsewhere, "open_elsewhere_xpath", "the notice that the client is open in another window",
       K::XPath,
       join_alternatives({
           R"(//*[contains(text(), 'is open in another window')])",
           R"(//*[contains(., 'is open in another window')])",
       }),
       true},
      {Locator::UseHere, "use_here_xpath", "the notice's \"Use here\" button", K::XPath,
       join_alternatives({
           R"(//div[@role="button"][normalize-space(.)="Use here"])",
           R"(//button[normalize-space(.)="Use here"])",
       })},
      // Inside these a notice's phrase is only someone's text.
      {Locator::NoticeExclusion, "notice_exclusion_css", "the messages and rows a notice does not lie in", K::Css,
       R"([class*="message-in"], [class*="message-out"], [data-testid="msg-container"], [role="row"], )"
       R"([data-testid="chat-list-item"])"},
      // The client draws each emoji as an image whose alt holds the
      // character; rendered text leaves images out.
      {Locator::Content, "content_css", "an element that stands for content in a box", K::Css,
       "img, [data-emoji], [data-lexical-decorator]"},
      {Locator::StatusLabels, "status_labels", "the status marks' labels", K::Labels,
       {{"Pending", "pending"}, {"Sent", "sent"}, {"Delivered", "delivered"}, {"Read", "read"}}},
      {Locator::StatusIcons, "status_icons", "the status marks' icons", K::Icons,
       {{"msg-time", "pending"}, {"msg-check", "sent"}, {"msg-dblcheck", "delivered"}, {"msg-dblcheck-ack", "read"}}},
      // A message the client could not send: its mark's ARIA labels and icon
      // names (data-icon, data-testid), any of them; it outranks the others.
      {Locator::StatusFailed, "status_failed", "the mark of a message that could not be sent", K::Marks,
       words({"Failed to send", "Not sent", "msg-error", "msg-failed"})},
      // The client may draw them in capitals.
      {Locator::SectionHeaders, "section_headers", "the search's section headers", K::Words,
       words({"Chats", "Messages", "Contacts", "Labels", "Groups"})},
      // Rows under it are messages that mention what was typed, each in
      // somebody's chat.
      {Locator::MessagesSection, "messages_section", "the header of the search's messages", K::Word, "Messages",
       false, {Locator::SectionHeaders}},
      // The service's restrictions: each ends a run before anything is sent.
      {Locator::Restricted, "restricted_xpath", "the notice that the account is restricted", K::XPath,
       join_alternatives({
           R"(//*[contains(., 'account is restricted')])",
           R"(//*[contains(., 'account has been restricted')])",
       }),
       true},
      {Locator::Banned, "banned_xpath", "the notice that the account is banned", K::XPath,
       join_alternatives({
           R"(//*[contains(., 'account is banned')])",
           R"(//*[contains(., 'banned from using WhatsApp')])",
           R"(//*[contains(., 'not allowed to use WhatsApp')])",
       }),
       true},
      {Locator::CannotMessage, "cannot_message_xpath", "the notice that this number may not be messaged now",
       K::XPath,
       join_alternatives({
           "//*[" + holds(".", "can't message this") + "]",
           R"(//*[contains(., 'cannot message this')])",
       }),
       true},
      {Locator::Restriction, "restriction_xpath", "a notice of the service's restrictions", K::Composed, nullptr, true,
       {Locator::Restricted, Locator::Banned, Locator::CannotMessage, Locator::AdminsOnly, Locator::LeftGroup}},
      {Locator::Combined, "combined_xpath", "a login state", K::Composed, nullptr, false,
       {Locator::Msg, Locator::Canvas, Locator::Invalid, Locator::Search, Locator::OpenElsewhere, Locator::Restriction}},
      {Locator::LoginDone, "login_done_xpath", "what shows once the QR page has gone", K::Composed, nullptr, false,
       {Locator::Msg, Locator::Invalid, Locator::Search, Locator::Restriction}},
      {Locator::DispatchWait, "dispatch_wait_xpath", "the composer or a notice", K::Composed, nullptr, false,
       {Locator::Msg, Locator::Invalid, Locator::OpenElsewhere, Locator::Restriction}},
      {Locator::Status, "status_xpath", "a status mark of the last outgoing message", K::Composed, nullptr, false,
       {Locator::Outgoing, Locator::StatusLabels, Locator::StatusIcons, Locator::StatusFailed}, status_marks},
      // Linking by phone number. The client has worded its entry point in
      // more than one way.
      {Locator::LinkPhoneButton, "link_phone_button_xpath", "the login page's choice to link by phone number",
       K::XPath,
       join_alternatives({
           R"(//*[@role="button" or self::button or self::a][normalize-space(.)="Log in with phone number"])",
           R"(//*[@role="button" or self::button or self::a][normalize-space(.)="Link with phone number"])",
           R"(//*[@data-testid="link-device-phone-number-entry-point"])",
       })},
      {Locator::LinkPhoneInput, "link_phone_input_xpath", "the box for the account's phone number", K::XPath,
       join_alternatives({
           R"(//input[@aria-label="Type your phone number."])",
           R"(//input[@aria-label="Type your phone number"])",
           R"(//input[@type="tel"])",
       })},
      {Locator::LinkPhoneNext, "link_phone_next_xpath", "the button that asks for the pairing code", K::XPath,
       join_alternatives({
           R"(//*[@role="button" or self::button][normalize-space(.)="Next"])",
           R"(//*[@data-testid="link-device-phone-number-next"])",
       })},
      // The code's characters, in the document's order, inside it.
      {Locator::PairingCode, "pairing_code_xpath", "the pairing code", K::XPath,
       join_alternatives({
           R"(//*[@data-link-code])",
           R"(//*[@aria-details="link-device-phone-number-code-screen-instructions"])",
           R"(//*[@data-testid="link-device-phone-number-code"])",
       })},
      {Locator::PairingCodeExpiry, "pairing_code_expiry_xpath", "what the page says of how long the code lasts",
       K::XPath,
       join_alternatives({
           R"(//*[contains(text(), "expires in")])",
           R"(//*[contains(text(), "Code expires")])",
       })},
      {Locator::LinkPhoneRefused, "link_phone_refused_xpath", "the notice that the number cannot be linked",
       K::XPath,
       join_alternatives({
           R"(//*[contains(text(), "Invalid phone number")])",
           "//*[" + holds("text()", "isn't a valid phone number") + "]",
           "//*[" + holds(".", "Couldn't link device") + "]",
       }),
       true},
      // Taken inside a search row or the open chat's header: relative
      // alternatives, which from the document find every one.
      {Locator::GroupMark, "group_mark_xpath", "the mark of a group on its row or in its header", K::XPath,
       join_alternatives({
           R"(.//*[@data-icon="default-group"])",
           R"(.//*[@data-testid="default-group"])",
           R"(.//*[@data-icon="group"])",
           R"(.//*[@data-testid="group-avatar"])",
       })},
      {Locator::GroupParticipants, "group_participants_xpath", "the open group's participants line or \"group info\"",
       K::XPath,
       join_alternatives({
           R"(.//*[@data-testid="group-participants"])",
           R"(.//span[contains(@title, ", You")])",
           R"(.//*[contains(text(), "click here for group info")])",
           R"(.//*[contains(text(), "tap here for group info")])",
       })},
      {Locator::AdminsOnly, "admins_only_xpath", "the notice that only the group's admins may send", K::XPath,
       join_alternatives({
           R"(//*[contains(., 'Only admins can send messages')])",
           R"(//*[contains(., 'only admins can send messages')])",
       }),
       true},
      {Locator::LeftGroup, "left_group_xpath", "the notice that the account is no longer in the group", K::XPath,
       join_alternatives({
           "//*[" + holds(".", "can't send messages to this group") + "]",
           R"(//*[contains(., 'cannot send messages to this group')])",
           R"(//*[contains(., 'no longer a participant')])",
       }),
       true},
  };
}

// index maps a Locator's numeric value to its position in entries; entries.size() marks a value
// with no entry.
struct Table {
  std::vector<LocatorEntry> entries;
  std::vector<std::size_t> index;  // by Locator: its entry
};

// Built once on first use, as a function-local static. Gaps in the index are filled with the
// no-entry mark, and a second entry for the same Locator stops start-up with logic_error rather
// than letting one entry shadow the other.
const Table& table() {
  static const Table t = [] {
    Table made{make_table(), {}};
    for (std::size_t i = 0; i < made.entries.size(); ++i) {
      const auto id = static_cast<std::size_t>(made.entries[i].id);
      if (id >= made.index.size()) made.index.resize(id + 1, made.entries.size());
      if (made.index[id] != made.entries.size()) throw std::logic_error("two locator entries for one Locator");
      made.index[id] = i;
    }
    return made;
  }();
  return t;
}

// Every lookup goes through here, so asking for a Locator that the table lacks throws logic_error
// instead of reading a wrong entry.
std::size_t index_of(Locator locator) {
  const auto& index = table().index;
  const auto id = static_cast<std::size_t>(locator);
  if (id >= index.size() || index[id] == table().entries.size()) throw std::logic_error("a Locator without an entry");
  return index[id];
}

// Each entry's value: the given one, else the built-in one; the composed
// ones built from those.
std::vector<json> values_from(const std::vector<std::optional<json>>& given) {
  // given holds one slot per entry, in table order. The first pass fills every plain entry so that
  // the second pass, in table order, can compose from them, including composed parts already built
  // earlier in that pass.
  const auto& entries = table().entries;
  std::vector<json> values(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != LocatorKind::Composed) values[i] = given[i] ? *given[i] : entries[i].builtin;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].kind != LocatorKind::Composed) continue;
    std::vector<const json*> parts;
    for (Locator p : entries[i].parts) parts.push_back(&values[index_of(p)]);
    values[i] = entries[i].compose ? entries[i].compose(parts) : union_of(parts);
  }
  return values;
}

// Computed once from no replacements. builtin_xpath and every reset to the built-ins share this
// vector.
const std::vector<json>& builtin_values() {
  static const std::vector<json> values = values_from(std::vector<std::optional<json>>(table().entries.size()));
  return values;
}

// replaced holds the file's value for each entry it named and nothing elsewhere. values holds what
// lookups return, and file is the path in use, empty for the built-ins.
struct InUse {
  std::vector<std::optional<json>> replaced;
  std::vector<json> values;
  std::string file;
};

InUse builtin_in_use() { return {std::vector<std::optional<json>>(table().entries.size()), builtin_values(), ""}; }

// Process-wide state read by every lookup. use_locator_file and use_builtin_locators replace its
// vectors, so a reference taken from xpath() or locator_value() must not be kept across either
// call.
InUse& in_use() {
  static InUse state = builtin_in_use();
  return state;
}

// Joins names in prose for error texts: [A, B, C] gives "A, B and C", and a single name stands
// alone.
std::string names_list(const std::vector<Locator>& locators) {
  std::string out;
  for (std::size_t i = 0; i < locators.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == locators.size() ? " and " : ", ") + std::string(locator_name(locators[i]));
  }
  return out;
}

// Lists only the names a file may set, since composed entries are refused.
std::string replaceable_names() {
  std::string out;
  for (const LocatorEntry& e : table().entries) {
    if (e.kind != LocatorKind::Composed) out += (out.empty() ? "" : ", ") + std::string(e.name);
  }
  return out;
}

bool is_text(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// Whether `value` is of the entry's kind; else what to give instead.
std::optional<std::string> kind_problem(const LocatorEntry& entry, const json& value) {
  // Returns the advice that ends the error text, or nothing when the value fits. Composed entries
  // are never checked here, because use_locator_file refuses them before calling this.
  switch (entry.kind) {
    case LocatorKind::XPath:
      if (is_text(value)) return std::nullopt;
      return "give it an XPath as a non-empty text";
    case LocatorKind::Css:
      if (is_text(value)) return std::nullopt;
      return "give it a CSS selector as a non-empty text";
    case LocatorKind::Word:
      if (is_text(value)) return std::nullopt;
      return "give it a non-empty text";
    case LocatorKind::Words:
    case LocatorKind::Marks:
      if (value.is_array() && !value.empty() && std::all_of(value.begin(), value.end(), is_text)) return std::nullopt;
      return "give it a non-empty array of non-empty texts";
    case LocatorKind::Labels:
    case LocatorKind::Icons: {
      // Every name must be non-empty and every level one of kLevels. For example, {"Sent": "sent"}
      // passes, while {"Sent": "done"} or {} fails.
      bool ok = value.is_object() && !value.empty();
      if (ok) {
        for (const auto& [name, level] : value.items()) ok = ok && !name.empty() && level_index(level) >= 0;
      }
      if (ok) return std::nullopt;
      return std::string("give it an object of ") + (entry.kind == LocatorKind::Labels ? "labels" : "icon names") +
             " and their levels (pending, sent, delivered or read)";
    }
    case LocatorKind::Composed: break;
  }
  return std::nullopt;
}

// Compares after folding look-alikes and ASCII case, so a messages_section of "messages" is among
// the built-in section headers ("Messages").
bool holds_word(const json& words, const std::string& word) {
  const auto key = [](const std::string& w) { return unicode::ascii_lower(unicode::fold_lookalikes(w)); };
  const std::string wanted = key(word);
  return std::any_of(words.begin(), words.end(), [&](const json& w) { return key(w.get<std::string>()) == wanted; });
}

// Compact dump for error texts; invalid UTF-8 in the file's value is replaced rather than making
// the error itself throw.
std::string shown(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// "?" covers a value outside the enumerators.
const char* locator_kind_name(LocatorKind kind) {
  switch (kind) {
    case LocatorKind::XPath: return "xpath";
    case LocatorKind::Css: return "css";
    case LocatorKind::Words: return "words";
    case LocatorKind::Word: return "word";
    case LocatorKind::Labels: return "labels";
    case LocatorKind::Icons: return "icons";
    case LocatorKind::Marks: return "marks";
    case LocatorKind::Composed: return "composed";
  }
  return "?";
}

const std::vector<LocatorEntry>& locator_table() { return table().entries; }

const LocatorEntry& locator_entry(Locator locator) { return table().entries[index_of(locator)]; }

const char* locator_name(Locator locator) { return locator_entry(locator).name; }
const char* locator_subject(Locator locator) { return locator_entry(locator).subject; }

// Linear search over the table; nothing for an unknown name, which use_locator_file reports.
std::optional<Locator> locator_named(std::string_view name) {
  for (const LocatorEntry& e : table().entries) {
    if (name == e.name) return e.id;
  }
  return std::nullopt;
}

// Only direct composers are returned: Restricted gives Restriction but not Combined, which reaches
// Restricted through Restriction.
std::vector<Locator> composed_of(Locator locator) {
  std::vector<Locator> out;
  for (const LocatorEntry& e : table().entries) {
    if (e.kind == LocatorKind::Composed && std::find(e.parts.begin(), e.parts.end(), locator) != e.parts.end()) {
      out.push_back(e.id);
    }
  }
  return out;
}

// Unlike joined, it skips the separator before the first alternative only.
std::string join_alternatives(std::initializer_list<std::string_view> alternatives) {
  std::string out;
  for (std::string_view alt : alternatives) {
    if (!out.empty()) out += " | ";
    out += alt;
  }
  return out;
}

// The value currently in use, from the file where it replaced this entry and built-in otherwise.
const json& locator_value(Locator locator) { return in_use().values[index_of(locator)]; }

// get_ref throws type_error when the value is not a text, so this suits only XPath-valued entries
// (plain or composed by union or status_marks).
const std::string& xpath(Locator locator) { return locator_value(locator).get_ref<const std::string&>(); }

// Ignores any locator file and always returns the built-in composition.
const std::string& builtin_xpath(Locator locator) {
  return builtin_values()[index_of(locator)].get_ref<const std::string&>();
}

// A Word entry gives a one-element list, and Words or Marks give their whole list. Any other kind
// would make get throw.
std::vector<std::string> locator_words(Locator locator) {
  const json& value = locator_value(locator);
  if (value.is_string()) return {value.get<std::string>()};
  return value.get<std::vector<std::string>>();
}

// Plain entries in table order, with composed ones left out because a file may not set them. The
// dump and parse turns each json value into an ordered_json.
ojson builtin_locator_file() {
  ojson out = ojson::object();
  for (const LocatorEntry& e : table().entries) {
    if (e.kind != LocatorKind::Composed) out[e.name] = ojson::parse(e.builtin.dump());
  }
  return out;
}

// Validation order is: read, parse, must be an object, each name known and not composed and of its
// kind, and then the Word entries checked against their word lists. next starts from the
// built-ins, so names the file leaves out go back to built-in even when an earlier file set them.
// Any failure throws SettingError before the swap, which leaves the state in use unchanged.
void use_locator_file(const std::string& path) {
  const auto fail = [&](const std::string& why) -> SettingError {
    return SettingError("the locator file " + path + " (QUILLOMAT_LOCATORS) " + why);
  };
  std::optional<std::string> text;
  try {
    // The host names the file, so a link is followed; what it leads to is
    // judged on the open file: a regular one, within the size, that no one
    // but the tool's user (or root) can change, since it decides which chat
    // row is clicked.
    text = sys::read_owned_file(sys::u8path(path), {.max_bytes = kMaxLocatorFileBytes, .follow_link = true, .trusted_owner = true});
    if (!text) throw Error("it does not exist");
  } catch (const std::exception& e) {
    throw fail("cannot be read: " + std::string(e.what()));
  }
  json file;
  try {
    file = core::parse_json_input(*text);
  } catch (const core::JsonInputError& e) {
    throw fail("is " + std::string(e.what()));  // not JSON, or nested deeper than the tool reads
  }
  // An array or scalar at the top has no names to map, so it is refused as a whole.
  if (!file.is_object()) throw fail("must hold one JSON object of locator names and their values");
  InUse next = builtin_in_use();
  next.file = path;
  for (const auto& [name, value] : file.items()) {
    const auto locator = locator_named(name);
    // The error lists every name that may be set, so a misspelt key can be corrected from the
    // message alone.
    if (!locator) throw fail("names \"" + name + "\", which is no locator; the locators are " + replaceable_names());
    const LocatorEntry& entry = locator_entry(*locator);
    // Composed values are recomputed from their parts, so setting one directly would be lost; the
    // error names the parts to replace.
    if (entry.kind == LocatorKind::Composed) {
      throw fail("names \"" + name + "\", which is composed of " + names_list(entry.parts) + "; replace those instead");
    }
    if (const auto problem = kind_problem(entry, value)) throw fail("gives \"" + name + "\" " + shown(value) + "; " + *problem);
    // Records the value in the entry's slot; values is built only after all names have passed.
    next.replaced[index_of(*locator)] = value;
  }
  // Recomputes the composed entries so that they include every replacement.
  next.values = values_from(next.replaced);
  // Runs after values_from so that a Word is checked against the list as the file leaves it. A
  // file that replaces section_headers with other words must also give a messages_section among
  // them; "Mensajes" against the built-in headers fails.
  for (const LocatorEntry& e : table().entries) {
    if (e.kind != LocatorKind::Word) continue;
    const json& word = next.values[index_of(e.id)];
    // A Word entry's first part names the word list it must belong to (MessagesSection's is
    // SectionHeaders).
    const Locator set = e.parts.front();
    if (!holds_word(next.values[index_of(set)], word.get<std::string>())) {
      throw fail("gives \"" + std::string(e.name) + "\" " + shown(word) + ", which is not one of " +
                 locator_name(set) + " " + shown(next.values[index_of(set)]));
    }
  }
  // The single point where a validated file takes effect for every lookup.
  in_use() = std::move(next);
}

// In table order, the entries the current file replaced; empty after use_builtin_locators.
std::vector<Locator> replaced_locators() {
  std::vector<Locator> out;
  for (const LocatorEntry& e : table().entries) {
    if (in_use().replaced[index_of(e.id)]) out.push_back(e.id);
  }
  return out;
}

const std::string& locator_file() { return in_use().file; }

// Also clears the file path, so locator_file() returns empty again.
void use_builtin_locators() { in_use() = builtin_in_use(); }

// missing_text(Locator::PairingCode, 30.0) gives "no match for pairing_code_xpath (the pairing
// code) within 30 s". The stream prints 20.0 as "20". Each locator in nor is appended as ", nor
// for X (…)" and then " or Y (…)".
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

// The same wording without a time, for checks that did not wait.
std::string missing_text(Locator missing) {
  return std::string("no match for ") + locator_name(missing) + " (" + locator_subject(missing) + ")";
}

// Recovers the locator only from a LocatorMissing, as link_by_phone's needing throws; any other
// exception gives nothing.
std::optional<Locator> missing_locator(const std::exception& e) {
  if (const auto* m = dynamic_cast<const LocatorMissing*>(&e)) return m->locator();
  return std::nullopt;
}


}  // namespace quillomat::webclient
