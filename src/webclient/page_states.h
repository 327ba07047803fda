#pragma once
// What --check-page makes of the locators that match a shown element: the
// states the page shows, and the locators those states need for a run to
// go on from there.

#include <functional>
#include <string>
#include <vector>

#include "webclient/locators.h"

namespace quillomat::webclient {

struct PageStates {
  // "login", "open_elsewhere", "invalid_number", "chat_list", "chat", or
  // "unknown" alone.
  std::vector<std::string> states;
  std::vector<Locator> needed;
};

// `shows`: whether the locator matches a shown element; `chat_wanted`: the
// check was given a number, whose chat should be open.
PageStates page_states(const std::function<bool(Locator)>& shows, bool chat_wanted);

}  // namespace quillomat::webclient
