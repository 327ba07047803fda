/*
 * Tests how a group title is compared and how one search row is chosen as the wanted group.
 * normalised_name drops direction marks, isolates and zero-width characters, turns other spacing
 * into single spaces and keeps case. choose_group_row counts the rows whose first line matches the
 * wanted name exactly, that carry the group mark and that sit outside the messages section. It
 * reports the first such row, no group, or an ambiguity with its count.
 */
#include "webclient/group_chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillomat::webclient {
namespace {

using Verdict = GroupChoice::Verdict;

TEST(GroupName, NormalisedAsNamesAreCompared) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {"Family", "Family"},
      {"  Family  Team ", "Family Team"},
      {"family", "family"},                                   // case kept
      {"\u200eFamily\u200f", "Family"},                       // direction marks
      {"Fam\u200bily\ufeff", "Family"},                       // zero-width characters
      {"\u2066Team\u2069\u00a07", "Team 7"},                  // isolates, a no-break space
      {"Team\t\n7", "Team 7"},
      {"\u202a \u2060 ", ""},
  };
  // The given text is streamed into the failure message, so a failing case shows its input.
  for (const Case& c : cases) EXPECT_EQ(normalised_name(c.given), c.expected) << c.given;
}

// The rows as the page reads them: text (its first line the title), the
// section header above (lower case) and whether it carries a group's mark.
TEST(GroupRow, OnlyOneGroupRowOfTheNameInTheChats) {
  // The 'Chats' header row takes part in most cases; a later case gives a marked row with the
  // header's text and expects no group.
  const SearchRow header{"Chats", "chats", false};
  const SearchRow family{"Family\n10:02\nAsha, Ravi, You", "chats", true};
  const SearchRow other_family{"Family\nyesterday\nMeera, You", "chats", true};
  // Not marked as a group, so a contact with the group's title never counts.
  const SearchRow contact_family{"Family\n+91 98765 43210", "chats", false};
  // Marked, but listed in the messages section, so a message result that names the group never
  // counts.
  const SearchRow family_message{"Family\n09:30\nFamily dinner at 8", "messages", true};
  // Its first line is 'Family friends', which differs from 'Family', so it is another group.
  const SearchRow families{"Family friends\n08:00", "chats", true};
  struct Case {
    const char* name;
    std::string wanted;
    std::vector<SearchRow> rows;
    Verdict verdict;
    // row and count default to zero for verdicts that name no row or match.
    std::size_t row = 0;
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {"the group", "Family", {header, family}, Verdict::Chosen, 1, 1},
      {"the group beside a contact of its name", "Family", {header, contact_family, family}, Verdict::Chosen, 2, 1},
      {"a message result of the group's name does not count", "Family", {header, family, family_message},
       Verdict::Chosen, 1, 1},
      {"a contact alone is no group", "Family", {header, contact_family}, Verdict::NoSuchGroup},
      {"a message result alone is no group", "Family", {header, family_message}, Verdict::NoSuchGroup},
      {"a longer title is another group", "Family", {header, families}, Verdict::NoSuchGroup},
      {"the case counts", "family", {header, family}, Verdict::NoSuchGroup},
      {"two groups of the name", "Family", {header, family, contact_family, other_family}, Verdict::Ambiguous, 1, 2},
      {"no rows", "Family", {}, Verdict::NoSuchGroup},
      {"a header named as the group", "Chats", {{"Chats", "", true}}, Verdict::NoSuchGroup},
      {"invisible characters and spaces in the title", "Team 7",
       {{"\u200eTeam\u00a0 7\u200f\n12:00", "groups", true}}, Verdict::Chosen, 0, 1},
      {"a group named as a number", "9876543210",
       {{"+91 98765 43210", "chats", false}, {"9876543210\n11:00", "groups", true}}, Verdict::Chosen, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GroupChoice got = choose_group_row(c.wanted, c.rows);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.count, c.count);
    // row is compared only for a chosen group. An ambiguous choice still reports its count, as the
    // two-groups case expects 2.
    if (c.verdict == Verdict::Chosen) {
      EXPECT_EQ(got.row, c.row);
    }
  }
}

}  // namespace
}  // namespace quillomat::webclient
