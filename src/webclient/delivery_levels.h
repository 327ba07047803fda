#pragma once
// What became of keyed messages: the level each one's marks show in its
// chat now, the message found again by what the journal recorded at its
// send.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/send_journal.h"
#include "webclient/phases.h"
#include "webdriver/webdriver.h"

namespace quillomat::webclient {

// One key's answer: "pending", "sent", "delivered", "read", "failed",
// "unknown" (with `reason`) or "unknown_key".
struct KeyLevel {
  std::string key;
  std::string level;
  std::string reason;  // only for "unknown"
};

// An outgoing message as the chat shows it: the texts it shows (its own and
// each element's inside, as norm leaves them) and its marks (marksOf).
struct ShownMessage {
  std::vector<std::string> texts;
  webdriver::json marks;
};

// The level of `entry`'s message among the chat's outgoing messages, oldest
// first. An entry with its place is the same_before-th of those that show
// its text; one written before places were recorded answers only when one
// message alone shows its text. `digest` takes a text's digest as the
// entry's were taken (SendJournal::digest_for).
KeyLevel level_in_chat(const std::string& key, const JournalEntry& entry, const std::vector<ShownMessage>& shown,
                       const std::function<std::string(std::string_view)>& digest);

// The `delivery` event and progress line of one key; kept in `levels` too
// when given.
void report_level(status::Run& st, const KeyLevel& level, std::vector<KeyLevel>* levels);

// The step of a DeliveryOf job, once its chat (the keys' one) is open:
// reads the chat's outgoing messages and reports each key's level.
Flow run_delivery_levels(JobContext& job);

}  // namespace quillomat::webclient
