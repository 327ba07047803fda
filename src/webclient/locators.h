#pragma once
// Everything the tool knows of the web client's page, by name: the XPath
// unions that find its elements, and the selectors, words and labels that
// tell what it shows. Each built-in XPath is a union of alternatives (test
// ids, ARIA labels, classes, placeholders, texts in several wordings)
// because the client changes its markup without notice; a locator file
// (QUILLOMAT_LOCATORS) replaces entries for a run, so that a changed page
// can be followed without a new build. The composed locators, which a wait
// for a state looks for, are built from the entries in use. A union's
// matches come back in document order, whichever alternative hit.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "webdriver/errors.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// An entry's name, kind and all else are in the table (locators.cc).
enum class Locator {
  Msg,
  Search,
  Rows,
  Invalid,
  OkBtn,
  Send,
  Caption,
  Outgoing,
  OutgoingBubble,
  Canvas,
  ChatHeader,
  Messages,
  OpenElsewhere,
  UseHere,
  NoticeExclusion,
  Content,
  StatusLabels,
  StatusIcons,
  StatusFailed,
  SectionHeaders,
  MessagesSection,
  Combined,
  LoginDone,
  DispatchWait,
  Status,
  // Linking by phone number on the login page.
  LinkPhoneButton,
  LinkPhoneInput,
  LinkPhoneNext,
  PairingCode,
  PairingCodeExpiry,
  LinkPhoneRefused,
  Restricted,
  Banned,
  CannotMessage,
  Restriction,
  // Groups: what marks a row or a header as a group's, and the notices a
  // group shows in place of the composer.
  GroupMark,
  GroupParticipants,
  AdminsOnly,
  LeftGroup,
};

enum class LocatorKind {
  XPath,     // an XPath 1.0 text
  Css,       // a CSS selector text
  Words,     // an array of texts
  Word,      // a text, one of another entry's words
  Labels,    // an object: ARIA label -> delivery level
  Icons,     // an object: icon name (data-icon, data-testid) -> delivery level
  Marks,     // an array of ARIA labels and icon names, any of which makes the mark
  Composed,  // built from other entries; no file replaces it
};

// "xpath", "css", "words", "word", "labels", "icons", "marks", "composed".
const char* locator_kind_name(LocatorKind kind);

struct LocatorEntry {
  Locator id;
  const char* name;
  const char* subject;  // what it finds, for error texts: "the composer"
  LocatorKind kind;
  webdriver::json builtin;  // as a locator file gives it; null for a composed one
  // Read as a notice: the innermost shown match outside notice_exclusion_css.
  bool notice = false;
  // A composed entry's parts, and how they make its XPath (a union when
  // null); a Word entry's one part is the Words entry it must be one of.
  std::vector<Locator> parts = {};
  std::string (*compose)(const std::vector<const webdriver::json*>& parts) = nullptr;
};

// The built-in table, one entry for each Locator, in the order that
// --show-locators and --check-page list them.
const std::vector<LocatorEntry>& locator_table();
const LocatorEntry& locator_entry(Locator locator);

const char* locator_name(Locator locator);
const char* locator_subject(Locator locator);
std::optional<Locator> locator_named(std::string_view name);
// The composed entries that are built from `locator`, in the table's order.
std::vector<Locator> composed_of(Locator locator);

// The alternatives joined by " | ", in the order given.
std::string join_alternatives(std::initializer_list<std::string_view> alternatives);

// The entry in use (the locator file's, else the built-in one; a composed
// one built from the entries in use), as a script argument takes it.
const webdriver::json& locator_value(Locator locator);
// The same, for an XPath or composed entry.
const std::string& xpath(Locator locator);
const std::string& builtin_xpath(Locator locator);
// The words of a Words entry, or the one text of a Word entry, as given.
std::vector<std::string> locator_words(Locator locator);

// The built-in table as a locator file: every entry a file can replace.
nlohmann::ordered_json builtin_locator_file();

// Reads the locator file at `path` and puts its entries in use. A file that
// cannot be read or parsed, a name that is not in the table (or names a
// composed locator) and a value not of its entry's kind throw SettingError
// naming the file and the entry; nothing is replaced then.
void use_locator_file(const std::string& path);
// The entries the file replaced, in the table's order.
std::vector<Locator> replaced_locators();
// The path of the file in use; empty without one.
const std::string& locator_file();
// Back to the built-in table.
void use_builtin_locators();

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

}  // namespace quillomat::webclient
