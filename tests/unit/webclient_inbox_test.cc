#include "webclient/inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/fs.h"

namespace quillomat::webclient {
namespace {

namespace fs = std::filesystem;

class InboxReading : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm-inbox-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    journal_path_ = SendJournal::path_for(sys::path_text(dir_), "7");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A keyed send recorded as a run records it: pending, then sent with the
  // text as the chat showed it.
  void sent(const std::string& key, const std::string& phone, const std::string& text, const std::string& shown,
            long long at) {
    SendJournal j = SendJournal::load(journal_path_);
    const auto when = SendJournal::Clock::time_point(std::chrono::seconds(at));
    j.mark_pending(key, j.fingerprint(phone, text, ""), when);
    SentPlace place;
    place.same_before = 0;
    place.shown_text = shown;
    j.mark_sent(key, when, place);
  }

  fs::path dir_;
  fs::path journal_path_;
};

const InboxChat kAsha{"919876543210", "number"};

ShownIncoming text(std::string t, std::string time = "10:00", std::string id = "") {
  return {std::move(id), std::move(t), std::move(time), {}, ""};
}

// Page readings as the read script gives them, and the events they make.
TEST_F(InboxReading, ReadingsBecomeEvents) {
  sent("order-17", kAsha.chat, "Order 17 shipped", "Order 17 shipped", 1000);
  sent("code", kAsha.chat, "Your code\nis 4411", "Your code is 4411", 1001);
  sent("again-old", kAsha.chat, "See you Tuesday", "See you Tuesday", 1002);
  sent("again-new", kAsha.chat, "See you Tuesday", "See you Tuesday", 1500);
  sent("elsewhere", "441234567890", "Only there", "Only there", 1003);
  const SendJournal journal = SendJournal::load(journal_path_);
  const ReplyMatcher replies = reply_matcher(journal, kAsha.chat);

  struct Expect {
    std::string text;
    std::string media;
    std::string reply_to;
  };
  struct Case {
    const char* name;
    std::vector<ShownIncoming> shown;
    std::vector<Expect> events;
  };
  const auto reply = [](std::string t, std::vector<std::string> quoted) {
    ShownIncoming m = text(std::move(t));
    m.quoted = std::move(quoted);
    return m;
  };
  const Case cases[] = {
      {"plain texts", {text("Thanks"), text("STOP")}, {{"Thanks", "", ""}, {"STOP", "", ""}}},
      // The quoted block's texts: the whole block and each element in it.
      {"a reply quoting a keyed message",
       {reply("Got it", {"You Order 17 shipped", "You", "Order 17 shipped"})},
       {{"Got it", "", "order-17"}}},
      // A line break shows as a space in the quote: the text as the chat
      // showed it at the send matches.
      {"a reply quoting a message of two lines", {reply("wrong number", {"Your code is 4411"})}, {{"wrong number", "", "code"}}},
      {"the same text sent twice: the later key", {reply("ok", {"See you Tuesday"})}, {{"ok", "", "again-new"}}},
      {"a quote of no keyed message", {reply("what?", {"You", "something else"})}, {{"what?", "", ""}}},
      {"a quote of another chat's message", {reply("hm", {"Only there"})}, {{"hm", "", ""}}},
      {"a photo with a caption and a voice note",
       {{"", "the parcel", "10:04", {}, "image"}, {"", "", "10:05", {}, "voice"}},
       {{"the parcel", "image", ""}, {"", "voice", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = not_taken(kAsha, c.shown, nullptr, replies);
    ASSERT_EQ(got.size(), c.events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.events[i].text);
      EXPECT_EQ(got[i].media, c.events[i].media);
      EXPECT_EQ(got[i].reply_to, c.events[i].reply_to);
      EXPECT_EQ(got[i].chat.key(), kAsha.key());
    }
  }
}

TEST_F(InboxReading, IdsFromThePageElseStableDigests) {
  const std::vector<ShownIncoming> shown = {text("hi", "10:00", "false_1@c.us_AB"), text("same", "10:01"),
                                            text("same", "10:01"), text("same", "10:02")};
  const auto ids = message_ids(kAsha, shown);
  EXPECT_EQ(ids[0], "false_1@c.us_AB");
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(ids[i].starts_with("d-")) << ids[i];
  // Two equal messages are two; a time tells messages apart too.
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[2], ids[3]);
  // The same reading gives the same ids in the next run; another chat's
  // message of the same words is another message.
  EXPECT_EQ(message_ids(kAsha, shown), ids);
  EXPECT_NE(message_ids({"Ravi", "name"}, shown)[1], ids[1]);
  // An older message that loads later above them changes none of theirs
  // unless it is one of the same words and time.
  std::vector<ShownIncoming> more = shown;
  more.insert(more.begin() + 1, text("earlier", "09:00"));
  EXPECT_EQ(message_ids(kAsha, more)[2], ids[1]);
}

// What was taken is not handed over again; what is not, is, wherever it
// shows: an older message that loads late above a taken one is still new.
TEST_F(InboxReading, TakenMessagesAreNotHandedOverAgain) {
  const std::vector<ShownIncoming> shown = {text("a", "1", "A"), text("b", "2", "B"), text("c", "3", "C"),
                                            text("d", "4", "D")};
  const auto texts = [&](const InboxStore::Chat* taken) {
    std::string out;
    for (const auto& m : not_taken(kAsha, shown, taken, {})) out += m.text;
    return out;
  };
  EXPECT_EQ(texts(nullptr), "abcd");
  InboxStore::Chat taken;
  taken.taken = {{"B", 1}, {"C", 1}};
  EXPECT_EQ(texts(&taken), "ad");
}

TEST(InboxChatNames, TheNumberWhereTheHeaderShowsOne) {
  EXPECT_EQ(chat_named_by({"+91 98765 43210", "online"}).key(), "number:919876543210");
  EXPECT_EQ(chat_named_by({"Ravi Kumar", "+91 98765 43210"}).key(), "number:919876543210");
  EXPECT_EQ(chat_named_by({"Ravi Kumar", "last seen today at 10:02"}).key(), "name:Ravi Kumar");
}

}  // namespace
}  // namespace quillomat::webclient
