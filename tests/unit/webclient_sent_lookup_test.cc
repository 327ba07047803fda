// Whether the chat shows a message that an earlier run may have sent, from
// the page's answer to the search of its latest outgoing messages.

#include <gtest/gtest.h>

#include <string>

#include "webclient/sent_lookup.h"

namespace quillomat::webclient {
namespace {

using webdriver::json;

const char* lookup_name(SentLookup l) {
  switch (l) {
    case SentLookup::Found: return "found";
    case SentLookup::NotFound: return "not found";
    case SentLookup::CannotTell: return "cannot tell";
  }
  return "?";
}

TEST(SentLookup, JudgedForTheKindOfMessage) {
  Job text, file_with_caption, bare_file;
  text.kind = Job::Kind::SendText;
  text.text = "hello";
  file_with_caption.kind = Job::Kind::SendFile;
  file_with_caption.file = "/tmp/report.pdf";
  file_with_caption.text = "the report";
  bare_file.kind = Job::Kind::SendFile;
  bare_file.file = "/tmp/photo.jpg";
  struct Case {
    const char* what;
    json found;
    SentLookup text, file_with_caption, bare_file;
  };
  const Case cases[] = {
      {"found", {{"found", true}, {"textless", 3}}, SentLookup::Found, SentLookup::Found, SentLookup::Found},
      {"not among the messages that show text", {{"found", false}, {"textless", 0}}, SentLookup::NotFound,
       SentLookup::NotFound, SentLookup::NotFound},
      // A file without a caption shows no text: it may be one of these.
      {"some messages show no text", {{"found", false}, {"textless", 2}}, SentLookup::NotFound, SentLookup::NotFound,
       SentLookup::CannotTell},
      {"outgoing messages, but none as a bubble of its own", {{"found", false}, {"textless", 0}, {"unknown_shape", true}},
       SentLookup::CannotTell, SentLookup::CannotTell, SentLookup::CannotTell},
      {"the search failed in the page", "TypeError: x is null", SentLookup::CannotTell, SentLookup::CannotTell,
       SentLookup::CannotTell},
      {"no answer", json(nullptr), SentLookup::CannotTell, SentLookup::CannotTell, SentLookup::CannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_STREQ(lookup_name(judge_lookup(text, c.found)), lookup_name(c.text));
    EXPECT_STREQ(lookup_name(judge_lookup(file_with_caption, c.found)), lookup_name(c.file_with_caption));
    EXPECT_STREQ(lookup_name(judge_lookup(bare_file, c.found)), lookup_name(c.bare_file));
  }
}

}  // namespace
}  // namespace quillomat::webclient
