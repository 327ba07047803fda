#include "webclient/page_states.h"

namespace quillomat::webclient {

PageStates page_states(const std::function<bool(Locator)>& shows, bool chat_wanted) {
  const bool login_page = shows(Locator::Canvas);
  const bool elsewhere = shows(Locator::OpenElsewhere);
  const bool invalid = shows(Locator::Invalid);
  const bool chat_list = shows(Locator::Search);
  const bool chat_open = shows(Locator::ChatHeader) || shows(Locator::Msg);
  // A banned account's page shows the notice alone; a chat the account may
  // not write to shows it in place of the composer.
  const bool banned = shows(Locator::Banned);
  const bool cannot_message =
      shows(Locator::CannotMessage) || shows(Locator::AdminsOnly) || shows(Locator::LeftGroup);
  const bool restricted = banned || cannot_message || shows(Locator::Restricted);

  PageStates out;
  if (login_page) {
    out.states.push_back("login");
    out.needed.push_back(Locator::Canvas);
  }
  if (elsewhere) {
    out.states.push_back("open_elsewhere");
    out.needed.push_back(Locator::UseHere);
  }
  if (invalid) out.states.push_back("invalid_number");
  if (restricted) out.states.push_back("restricted");
  if (chat_list) out.states.push_back("chat_list");
  if (chat_open) out.states.push_back("chat");
  const bool logged_in = !login_page && !elsewhere && !banned;
  if (logged_in) {
    out.needed.push_back(Locator::Search);
    out.needed.push_back(Locator::Rows);
    if (chat_open || (chat_wanted && !invalid && !restricted)) {
      out.needed.push_back(Locator::ChatHeader);
      if (!cannot_message) out.needed.push_back(Locator::Msg);
    }
  }
  if (out.states.empty()) {
    // Neither logged in nor out, as far as the locators tell: one of these
    // is what the page lacks.
    out.states.push_back("unknown");
    out.needed = {Locator::Search, Locator::Canvas};
  }
  return out;
}

}  // namespace quillomat::webclient
