#pragma once
// What the chats received: each chat's incoming messages as the page shows
// them, told apart by an id that stays the same across runs, each linked to
// the session's keyed message it quotes, and handed over until the host
// acknowledges it (core/inbox_store.h).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/inbox_store.h"
#include "core/send_journal.h"
#include "webclient/phases.h"

namespace quillomat::webclient {

// One incoming bubble as the page shows it.
struct ShownIncoming {
  std::string page_id;              // the message id attribute's value; empty where the markup has none
  std::string text;                 // its own text or caption, one line per text element
  std::string time;                 // as shown
  std::vector<std::string> quoted;  // the quoted block's texts (it and each element inside); empty: no reply
  std::string media;                // the media kind (media_icons); empty for a text
};

// The chat a message came in: its number where known, else its name as
// shown.
struct InboxChat {
  std::string chat;
  std::string kind;  // "number" or "name"
  std::string key() const { return kind + ":" + chat; }
};

// The chat its header names: the first line that is a phone number alone,
// else the first line.
InboxChat chat_named_by(const std::vector<std::string>& header);

struct IncomingMessage {
  InboxChat chat;
  std::string id;
  std::string text;
  std::string media;
  std::string time;
  std::string reply_to;  // the key of the keyed message it quotes; empty for none
};

// Each message's id, in the order shown: the page's own where it has one,
// else "d-" and a digest of the chat, time, media, text and how many
// earlier messages of the chat show the same.
std::vector<std::string> message_ids(const InboxChat& chat, const std::vector<ShownIncoming>& messages);

// The key of the keyed message of the chat with `phone` that a quote shows,
// the latest sent where several do; empty when none.
using ReplyMatcher = std::function<std::string(const std::vector<std::string>& quoted)>;
ReplyMatcher reply_matcher(const SendJournal& journal, const std::string& phone);

// The messages shown that the host has not taken.
std::vector<IncomingMessage> not_taken(const InboxChat& chat, const std::vector<ShownIncoming>& messages,
                                       const InboxStore::Chat* taken, const ReplyMatcher& reply_to);

// The `incoming` event and progress line of one message; returns the
// event's fields.
nlohmann::ordered_json report_incoming(status::Run& st, const IncomingMessage& message);

// The step of an Inbox job once the client is logged in: the chats the
// session wrote to within job.inbox_days, then those the chat list shows
// unread, each opened once and read; the messages not taken are reported
// and recorded under a new cursor. Ends the run `checked`.
Flow run_inbox_read(JobContext& job);

}  // namespace quillomat::webclient
