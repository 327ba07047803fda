/*
 * Checks that a file name maps to a content type by its last extension, ignoring case, through
 * both guess_content_type and a bare MimeTable. It also checks that text in mime.types form, added
 * to a table, overrides built-in entries and adds new ones.
 */
#include <gtest/gtest.h>

#include "webclient/mime.h"

namespace quillomat::webclient {
namespace {

// The answers hold with the built-in table alone and with /etc/mime.types.
TEST(ContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Only the part after the last dot of the final path component counts. Dots in a directory, a
  // leading dot, a trailing dot or no dot at all give the fallback type.
  const Case cases[] = {
      {"photo.jpg", "image/jpeg"},
      {"PHOTO.JPG", "image/jpeg"},
      {"report.PdF", "application/pdf"},
      {"/tmp/dir.with.dots/clip.mp4", "video/mp4"},
      {"archive.tar.gz", "application/gzip"},
      {"data.qmunknownext", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guess_content_type(c.name), c.expected) << c.name;
    EXPECT_EQ(MimeTable().lookup(c.name), c.expected) << "built-in: " << c.name;
  }
}

TEST(ContentType, MimeTypesFileWinsAndFillsGaps) {
  MimeTable table;
  // In the added text, # starts a comment that runs to the end of the line, so qmz is never
  // registered. QMY is found by a lowercase lookup. A type with no extensions and a blank line add
  // nothing.
  table.add_mime_types(
      "# comment line with words.qmx\n"
      "application/x-qm-test\tqmx QMY  # trailing comment qmz\n"
      "image/x-override jpg\n"
      "application/x-later qmx\n"
      "text/x-no-extensions\n"
      "   \n");
  EXPECT_EQ(table.lookup("a.qmx"), "application/x-qm-test");  // first mention wins
  EXPECT_EQ(table.lookup("a.qmy"), "application/x-qm-test");
  EXPECT_EQ(table.lookup("a.qmz"), "application/octet-stream");
  EXPECT_EQ(table.lookup("a.jpg"), "image/x-override");
  EXPECT_EQ(table.lookup("a.png"), "image/png");  // built-in still there
}

}  // namespace
}  // namespace quillomat::webclient
