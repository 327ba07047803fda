/*
 * Tests how a sent message's delivery level is read from the status marks the chat page shows, and
 * how a journal entry's message is found among the chat's shown messages. Each mark is a triple of
 * aria-label, data-icon and data-testid. The first test checks how marked_level ranks marks under
 * the built-in locators, and how level_of_marks uses a locator file's labels and failed words. The
 * second builds journal entries with plain or keyed text digests. It checks that level_in_chat
 * picks the message by its recorded place and gives a reason whenever the level is unknown.
 */
#include "webclient/delivery_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage_secret.h"
#include "sys/sha256.h"
#include "webclient/locators.h"
#include "webclient/send_status.h"

namespace quillomat::webclient {
namespace {

using webdriver::json;

// One mark: [aria-label, data-icon, data-testid].
json mark(const char* label, const char* icon = "", const char* testid = "") { return json::array({label, icon, testid}); }

TEST(DeliveryLevels, LevelFromTheMarks) {
  // The locator table is process-wide, so the built-in labels and icons are put in place before
  // the marks are read.
  use_builtin_locators();
  struct Case {
    const char* name;
    json marks;
    const char* level;
  };
  const Case cases[] = {
      {"no marks", json::array(), "unknown"},
      {"not marks at all", json::array({mark("Reply"), mark("", "tail-out")}), "unknown"},
      {"clock icon", json::array({mark("", "msg-time", "msg-time")}), "pending"},
      {"label as the client pads it", json::array({mark(" Sent ")}), "sent"},
      {"label in lower case", json::array({mark("delivered")}), "delivered"},
      {"test id alone", json::array({mark("", "", "msg-dblcheck")}), "delivered"},
      // The read icon is the delivered one: the label tells them apart.
      {"highest of icon and label", json::array({mark(" Read ", "msg-dblcheck", "msg-dblcheck")}), "read"},
      {"failed by label", json::array({mark("Not sent")}), "failed"},
      {"failed by icon outranks a tick", json::array({mark("", "msg-check"), mark("", "msg-error")}), "failed"},
      {"malformed marks are passed over", json::array({"Sent", json::array({1, 2, 3}), mark("Sent")}), "sent"},
      {"no array", json(false), "unknown"},
  };
  // Each case's name goes into the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(marked_level(c.marks), c.level) << c.name;
  // A locator file's labels are the ones read.
  EXPECT_EQ(level_of_marks(json::array({mark("Zugestellt")}), {{"Zugestellt", "delivered"}}, json::object(),
                           json::array({"Fehler"})),
            "delivered");
  // A label matches the failed word without regard to case or a trailing space: 'fehler ' is read
  // as 'Fehler', so the level is failed.
  EXPECT_EQ(level_of_marks(json::array({mark("fehler ")}), {{"Zugestellt", "delivered"}}, json::object(),
                           json::array({"Fehler"})),
            "failed");
}

// Builds a shown message with the given texts and one mark that carries only an aria-label.
ShownMessage shown(const std::vector<std::string>& texts, const char* label) {
  ShownMessage m;
  m.texts = texts;
  m.marks = json::array({mark(label)});
  return m;
}

using Digest = std::function<std::string(std::string_view)>;

// An entry as a run wrote it: plain digests (earlier versions) or keyed.
JournalEntry entry(const std::string& text, int same_before, const Digest& digest, bool keyed) {
  // A same_before of -1 leaves place unset, which makes an entry recorded without a place. Any
  // other value counts the earlier outgoing messages that have the same text digest.
  JournalEntry e;
  e.state = KeyState::Sent;
  e.message.keyed = keyed;
  (keyed ? e.message.text_digest : e.message.text_sha256) = digest(text);
  if (same_before >= 0) e.place = SentPlace{same_before, digest(text), ""};
  return e;
}

// The same text twice in a chat under two keys: each key finds its own.
TEST(DeliveryLevels, MessageFoundByItsPlace) {
  use_builtin_locators();
  const std::vector<ShownMessage> chat = {
      shown({"hello 10:01", "hello", "10:01"}, "Read"),
      shown({"other"}, "Sent"),
      shown({"hello"}, "Delivered"),
  };
  struct Case {
    const char* name;
    JournalEntry entry;
    const char* level;
    const char* reason_part;
  };
  // A fixed 64-character secret makes the keyed digests the same on each run.
  const core::StorageSecret secret(std::string(64, 'a'));
  const Digest plain = [](std::string_view t) { return sys::sha256_hex(t); };
  const Digest keyed = [&](std::string_view t) { return secret.digest(t); };
  // Every case runs once with plain digests and once with keyed ones, and the entry's kind follows
  // the digest.
  for (const bool is_keyed : {false, true}) {
    SCOPED_TRACE(is_keyed ? "keyed digests" : "plain digests");
    const Digest& digest = is_keyed ? keyed : plain;
    const auto e = [&](const std::string& text, int same_before) { return entry(text, same_before, digest, is_keyed); };
    // The chat holds two outgoing 'hello' messages, at index 0 (Read) and index 2 (Delivered), and
    // one 'other'. same_before 0 picks the first, 1 the second, and 2 asks for a third that is not
    // shown.
    const Case cases[] = {
        {"first of two", e("hello", 0), "read", ""},
        {"second of two", e("hello", 1), "delivered", ""},
        {"a third that the chat no longer shows", e("hello", 2), "unknown",
         "shows 2 outgoing messages with the key's text; the key's was number 3"},
        {"text not shown at all", e("gone", 0), "unknown", "shows no outgoing message with the key's text"},
        {"older entry, one message of its text", e("other", -1), "sent", ""},
        {"older entry, two messages of its text", e("hello", -1), "unknown", "does not tell which one"},
    };
    for (const Case& c : cases) {
      const KeyLevel got = level_in_chat("k", c.entry, chat, digest);
      EXPECT_EQ(got.key, "k");
      EXPECT_EQ(got.level, c.level) << c.name;
      EXPECT_NE(got.reason.find(c.reason_part), std::string::npos) << c.name << ": " << got.reason;
      // A reason is given exactly when the level is unknown; a found level carries an empty
      // reason.
      EXPECT_EQ(got.reason.empty(), std::string(c.level) != "unknown") << c.name;
    }
    // An older entry of a file without caption shows by the file's name.
    JournalEntry file = e("", -1);
    // With an empty text, only the file name is matched, and it equals the single shown 'other'
    // message.
    file.message.file_name = "other";
    EXPECT_EQ(level_in_chat("f", file, chat, digest).level, "sent");
    // A digest of the other kind matches nothing.
    EXPECT_EQ(level_in_chat("x", e("other", -1), chat, is_keyed ? plain : keyed).level, "unknown");
  }
}

}  // namespace
}  // namespace quillomat::webclient
