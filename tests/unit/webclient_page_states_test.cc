// What --check-page makes of the locators the page shows: its states and
// the locators that a run from there needs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "webclient/locators.h"
#include "webclient/page_states.h"

namespace quillomat::webclient {
namespace {

// Locators are compared by name so that a failure prints readable names.
std::vector<std::string> names(const std::vector<Locator>& locators) {
  std::vector<std::string> out;
  for (Locator l : locators) out.push_back(locator_name(l));
  return out;
}

// page_states takes a predicate that says which locators are shown, plus whether a chat is wanted.
// It returns the states that hold, in order, and the locators a run from there needs.
TEST(PageStates, StatesAndTheLocatorsTheyNeed) {
  using L = Locator;
  struct Case {
    const char* what;
    std::vector<Locator> shown;
    bool chat_wanted;
    std::vector<std::string> states;
    std::vector<Locator> needed;
  };
  // Several states can hold at once. A QR code needs only the canvas, an invalid number drops the
  // chat locators, a ban needs nothing, a chat that cannot be written to needs no composer, and
  // with no known state the search box and canvas are needed.
  const Case cases[] = {
      {"the QR code", {L::Canvas}, false, {"login"}, {L::Canvas}},
      {"the QR code, a number given: no chat can open", {L::Canvas}, true, {"login"}, {L::Canvas}},
      {"the chat list", {L::Search, L::Rows}, false, {"chat_list"}, {L::Search, L::Rows}},
      {"the chat list, a number given: its chat should be open", {L::Search, L::Rows}, true, {"chat_list"},
       {L::Search, L::Rows, L::ChatHeader, L::Msg}},
      {"a chat open", {L::Search, L::ChatHeader, L::Msg}, false, {"chat_list", "chat"},
       {L::Search, L::Rows, L::ChatHeader, L::Msg}},
      {"a chat known by its composer alone", {L::Msg}, false, {"chat"}, {L::Search, L::Rows, L::ChatHeader, L::Msg}},
      {"an invalid number: no chat is wanted then", {L::Search, L::Invalid}, true, {"invalid_number", "chat_list"},
       {L::Search, L::Rows}},
      {"open in another window", {L::OpenElsewhere}, false, {"open_elsewhere"}, {L::UseHere}},
      {"the QR code over a chat list: logged out", {L::Canvas, L::Search}, false, {"login", "chat_list"},
       {L::Canvas}},
      {"a banned account: the notice alone, nothing else is needed", {L::Banned}, true, {"restricted"}, {}},
      {"a restricted account's banner over the chat list", {L::Restricted, L::Search, L::Rows}, true,
       {"restricted", "chat_list"}, {L::Search, L::Rows}},
      {"a chat that may not be written to: no composer is needed", {L::CannotMessage, L::Search, L::ChatHeader}, true,
       {"restricted", "chat_list", "chat"}, {L::Search, L::Rows, L::ChatHeader}},
      {"nothing the locators know", {}, true, {"unknown"}, {L::Search, L::Canvas}},
      {"only locators that tell no state", {L::OkBtn, L::Outgoing}, false, {"unknown"}, {L::Search, L::Canvas}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The predicate answers as if exactly the case's shown locators were on the page.
    const PageStates got = page_states(
        [&](Locator l) { return std::find(c.shown.begin(), c.shown.end(), l) != c.shown.end(); }, c.chat_wanted);
    EXPECT_EQ(got.states, c.states);
    // Names give an ordered comparison, so the order of the needed locators matters as well as
    // their set.
    EXPECT_EQ(names(got.needed), names(c.needed));
  }
}

}  // namespace
}  // namespace quillomat::webclient
