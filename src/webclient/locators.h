#pragma once
// Every XPath the tool uses on the web client's page, by name. Each entry of
// the built-in table is a union of alternatives (test ids, ARIA labels,
// classes, placeholders, texts in several wordings) because the client
// changes its markup without notice; a locator file (QUILLOMAT_LOCATORS)
// replaces entries for a run, so that a changed page can be followed
// without a new build. The composed locators, the unions that a wait for a
// state looks for, are built from the entries in use. A union's matches
// come back in document order, whichever alternative hit.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "webdriver/errors.h"

namespace quillomat::webclient {

enum class Locator {
  Msg,             // msg_xpath: the composer of the open chat
  Search,          // search_xpath: the chat list's search box
  Rows,            // rows_xpath: the rows of the chat list
  Invalid,         // invalid_xpath: an invalid / unregistered number notice
  OkBtn,           // ok_btn_xpath: buttons that close a popup
  Send,            // send_xpath: the media preview's send button
  Caption,         // caption_xpath: the media preview's caption input
  Outgoing,        // outgoing_xpath: outgoing message bubbles
  OutgoingBubble,  // outgoing_bubble_xpath: those of its alternatives that match one message each
  Canvas,          // canvas_xpath: the login QR code
  ChatHeader,      // chat_header_xpath: the open chat's header, which names it
  Messages,        // messages_xpath: every message of the open chat, incoming or outgoing
  OpenElsewhere,   // open_elsewhere_xpath: the notice that the client is open in another window
  UseHere,         // use_here_xpath: that notice's button that takes the client over
};
extern const std::vector<Locator> kAllLocators;

const char* locator_name(Locator locator);
// What it finds, for error texts: "the composer".
const char* locator_subject(Locator locator);
std::optional<Locator> locator_named(std::string_view name);

// The alternatives joined by " | ", in the order given.
std::string join_alternatives(std::initializer_list<std::string_view> alternatives);

const std::string& builtin_xpath(Locator locator);
// The entry in use: the locator file's, else the built-in one.
const std::string& xpath(Locator locator);

// Reads the locator file at `path` and puts its entries in use. A file that
// cannot be read or parsed, a name that is not in the table (or names a
// composed locator) and a value that is not a non-empty text throw
// SettingError naming the file and the entry; nothing is replaced then.
void use_locator_file(const std::string& path);
// The entries the file replaced, in the table's order.
std::vector<Locator> replaced_locators();
// The path of the file in use; empty without one.
const std::string& locator_file();
// Back to the built-in table.
void use_builtin_locators();

inline const std::string& msg_xpath() { return xpath(Locator::Msg); }
inline const std::string& search_xpath() { return xpath(Locator::Search); }
inline const std::string& rows_xpath() { return xpath(Locator::Rows); }
inline const std::string& invalid_xpath() { return xpath(Locator::Invalid); }
inline const std::string& ok_btn_xpath() { return xpath(Locator::OkBtn); }
inline const std::string& send_xpath() { return xpath(Locator::Send); }
inline const std::string& caption_xpath() { return xpath(Locator::Caption); }
inline const std::string& outgoing_xpath() { return xpath(Locator::Outgoing); }
inline const std::string& outgoing_bubble_xpath() { return xpath(Locator::OutgoingBubble); }
inline const std::string& canvas_xpath() { return xpath(Locator::Canvas); }
inline const std::string& chat_header_xpath() { return xpath(Locator::ChatHeader); }
inline const std::string& messages_xpath() { return xpath(Locator::Messages); }
inline const std::string& open_elsewhere_xpath() { return xpath(Locator::OpenElsewhere); }
inline const std::string& use_here_xpath() { return xpath(Locator::UseHere); }

// The login states: composer, QR canvas, invalid notice, search box, and
// the notice that the client is open in another window.
std::string combined_xpath();
// Anything that shows the QR page has gone: composer, notice, search box.
std::string login_done_xpath();
// What the dispatch waits for: composer or notice (or the open-elsewhere
// notice, which the dispatch may meet too).
std::string dispatch_wait_xpath();
// A status mark inside the last outgoing bubble.
std::string status_xpath();

// A wait for a locator that ran out, or a lookup that found nothing where a
// match was needed. `locator` is what the page lacks: for a composed
// locator, the part the run needed (the composer, not the union it waits
// for). The text names it and the time waited.
class LocatorMissing : public webdriver::WaitTimeout {
 public:
  LocatorMissing(Locator locator, const std::string& text) : WaitTimeout(text), locator_(locator) {}
  Locator locator() const { return locator_; }

 private:
  Locator locator_;
};

// "no match for msg_xpath (the composer) within 25 s", and, for the other
// parts of a composed locator, ", nor for invalid_xpath (the
// invalid-number notice)".
std::string missing_text(Locator missing, double seconds, std::initializer_list<Locator> nor = {});
// A lookup without a wait: "no match for msg_xpath (the composer)".
std::string missing_text(Locator missing);

// The locator the failure `e` names, if it is a LocatorMissing.
std::optional<Locator> missing_locator(const std::exception& e);
// For a failure that decides the run's outcome: the result names the
// locator, if `e` names one.
void report_missing_locator(const std::exception& e);

}  // namespace quillomat::webclient
