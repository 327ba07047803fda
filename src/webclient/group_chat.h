#pragma once
// A group's chat, reached by its name: a group has no number and no chat
// address, only its row in the search. Names repeat and a contact may carry
// a group's name, so only one row will do: a row of the search's chats (no
// message result) whose title is the name and that the page marks as a
// group. Anything less certain is refused before anything is pasted.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/unicode.h"
#include "webclient/phases.h"

namespace quillomat::webclient {

using unicode::normalised_name;

// One displayed row of the search, as the page showed it.
struct SearchRow {
  std::string text;     // rendered; its first line is the row's title
  std::string section;  // the header above it, lower case; empty without one
  bool group = false;   // the row carries a group's mark
};

struct GroupChoice {
  enum class Verdict { Chosen, NoSuchGroup, Ambiguous };
  Verdict verdict = Verdict::NoSuchGroup;
  std::size_t row = 0;    // Chosen: the row's index
  std::size_t count = 0;  // the rows that are groups of that name
};

// The row of the group `name` (normalised) among `rows`: headers, message
// results and rows without a group's mark never count.
GroupChoice choose_group_row(const std::string& name, const std::vector<SearchRow>& rows);

// The navigation of a group job on the client's tab: the group's chat is
// opened as in the step below, before the login check reads the page, so
// that what it reads is the group's chat, not the one left open before. A
// client that shows no search box yet (logged out, loading) is left to the
// login check; the step below opens the group then.
Flow open_group_early(JobContext& job);

// The step that opens the group's chat by the search and checks that its
// header names the group and shows it as one. No such group ends the job
// no_such_chat, more than one ambiguous_chat; a chat that does not prove
// to be the group ends it before anything is pasted.
// Nothing to do when the navigation opened it.
Flow run_group_chat(JobContext& job);

}  // namespace quillomat::webclient
