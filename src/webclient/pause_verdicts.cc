/*
 * Turns the values that pause conditions read from the page into Done, MaySettle or NotYet.
 * row_texts records the search list before typing, so typed_number_verdict can tell a list that
 * has not filtered yet from a new one. Chat reads must be three-element arrays before they are
 * judged.
 */
#include "webclient/pause_verdicts.h"

#include "webclient/search_rows.h"

namespace quillomat::webclient {

using webdriver::json;
using webdriver::Verdict;

Verdict done_when_true(const json& read) {
  return read.is_boolean() && read.get<bool>() ? Verdict::Done : Verdict::NotYet;
}

std::set<std::string> row_texts(const json& rows) {
  std::set<std::string> texts;
  if (!rows.is_array()) return texts;
  for (const json& row : rows) {
    if (row.is_array() && row.size() == 2 && row[0].is_string()) texts.insert(trimmed(row[0].get<std::string>()));
  }
  return texts;
}

Verdict typed_number_verdict(const std::string& digits, const std::set<std::string>& shown_before, const json& rows) {
  if (!rows.is_array()) return Verdict::NotYet;
  bool all_seen = true, any = false;
  for (const json& row : rows) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string()) continue;
    const std::string text = trimmed(row[0].get<std::string>());
    // Checked before the header skip, so the number's row ends the wait even if it was already
    // listed.
    if (is_number_row(digits, text, row[1].get<std::string>())) return Verdict::Done;
    if (is_header_text(text)) continue;
    any = true;
    all_seen = all_seen && shown_before.count(text) > 0;
  }
  // With rows "A" and "B" before the typing: a read of only "A" gives NotYet. A read of "C", or an
  // empty read (any stays false), gives MaySettle.
  return any && all_seen ? Verdict::NotYet : Verdict::MaySettle;
}

Verdict search_enter_verdict(const json& before, const json& chat) {
  if (!chat.is_array() || chat.size() != 3) return Verdict::NotYet;
  // The comparison is on json values, so a null `before` differs from any header line, and an open
  // chat then counts as Done.
  return chat[1] == true || chat[2] != before ? Verdict::Done : Verdict::NotYet;
}

Verdict row_click_verdict(const json& chat) {
  return chat.is_array() && chat.size() == 3 && chat[1] == true ? Verdict::Done : Verdict::NotYet;
}

Verdict canvas_verdict(const json& read) {
  if (read == "state") return Verdict::Done;
  // A [length, hash] read or "canvas" may settle; only null means nothing shows yet.
  return read.is_null() ? Verdict::NotYet : Verdict::MaySettle;
}

}  // namespace quillomat::webclient
