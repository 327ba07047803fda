/*
 * Checks how a user id becomes a session's port and file paths. get_port_for_user hashes an id,
 * including bytes that are not valid UTF-8, to a port in the range from PORT_RANGE_START.
 * derive_identity joins per-user file names onto a base directory, with an optional separate
 * directory for the session profile. An empty id is the default session.
 */
#include "core/session_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sys/fs.h"

namespace quillomat {
namespace {

// Pins the exact port of each id, so any change in how ids map to ports fails here and names the
// id.
TEST(SessionIdentity, PortOfUserId) {
  struct Case {
    const char* uid;
    int port;
  };
  const Case cases[] = {
      {"", 9223},      {"a", 9297},         {"1", 9249},
      {"42", 9282},    {"alice", 9784},     {"test-user", 9889},
      {"\xCE\xA9mega", 9203},  // hashed over code points, not UTF-8 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(get_port_for_user(c.uid), c.port) << c.uid;
}

TEST(SessionIdentity, PortOfIdsThatAreNotUtf8) {
  // A byte outside a whole UTF-8 sequence counts as U+DC00 plus the byte,
  // as Python's surrogateescape decodes it: the ports a host derives that
  // decodes such an id that way.
  struct Case {
    const char* uid;
    int port;
  };
  const Case cases[] = {
      {"\xF4", 9674},
      {"\xF5", 9675},
      {"a\xE2\x82", 9610},  // a sequence cut short counts byte by byte
      {"caf\xE9", 9522},     // Latin-1, not the UTF-8 "caf\xC3\xA9" (9292)
      {"caf\xC3\xA9", 9292},
  };
  for (const auto& c : cases) EXPECT_EQ(get_port_for_user(c.uid), c.port) << c.uid;
}

// Only the bounds are checked: an id of over 5000 characters must not push the port past either
// end of the range.
TEST(SessionIdentity, PortStaysInRangeForLongIds) {
  const int p = get_port_for_user(std::string(5000, 'z') + "\xF0\x9F\x98\x80");
  EXPECT_GE(p, PORT_RANGE_START);
  EXPECT_LT(p, PORT_RANGE_START + PORT_RANGE_SIZE);
}

// Joins dir and name as filesystem paths and turns the result back into text, so an expected path
// has the platform's separator rather than a literal slash.
std::string in_dir(const std::string& dir, const std::string& name) {
  return sys::path_text(sys::u8path(dir) / sys::u8path(name));
}

TEST(SessionIdentity, FileNamesOfUser42) {
  const std::string dir = sys::path_text(std::filesystem::path("store") / "kOrvan");
  const SessionIdentity id = derive_identity("42", dir);
  EXPECT_EQ(id.user_id, "42");
  EXPECT_EQ(id.PORT, 9282);
  EXPECT_EQ(id.SESSION_DIR, in_dir(dir, "whatsapp_session_42"));
  EXPECT_EQ(id.QR_PATH, in_dir(dir, "QR_42.jpg"));
  EXPECT_EQ(id.PAIRING_CODE_PATH, in_dir(dir, "pairing_code_42.txt"));
  EXPECT_EQ(id.ERROR_PATH, in_dir(dir, "error_42.png"));
  EXPECT_EQ(id.LOGIN_SUCCESS_PATH, in_dir(dir, "whatsapp_login_success_42.txt"));
  EXPECT_EQ(id.MESSAGE_SUCCESS_PATH, in_dir(dir, "whatsapp_message_sent_success_42.txt"));
  // The DOM file is the one name without the user suffix, both here and in the default session.
  EXPECT_EQ(id.ERROR_DOM_PATH, in_dir(dir, "error_dom.html"));
}

// A profiles directory given as third argument moves only SESSION_DIR. Every other path, and the
// port, equal those derived without it, both for a user id and for the default session.
TEST(SessionIdentity, ProfileDirMovesOnlyTheProfiles) {
  const std::string dir = "store";
  const std::string profiles = sys::path_text(std::filesystem::path("var") / "profiles");
  // uid is a std::string copy of each literal, so uid.empty() can choose the expected session
  // folder name.
  for (const std::string uid : {"42", ""}) {
    const SessionIdentity moved = derive_identity(uid, dir, profiles);
    const SessionIdentity stays = derive_identity(uid, dir);
    EXPECT_EQ(moved.SESSION_DIR, in_dir(profiles, uid.empty() ? "whatsapp_session" : "whatsapp_session_42"));
    EXPECT_EQ(moved.QR_PATH, stays.QR_PATH);
    EXPECT_EQ(moved.ERROR_PATH, stays.ERROR_PATH);
    EXPECT_EQ(moved.LOGIN_SUCCESS_PATH, stays.LOGIN_SUCCESS_PATH);
    EXPECT_EQ(moved.MESSAGE_SUCCESS_PATH, stays.MESSAGE_SUCCESS_PATH);
    EXPECT_EQ(moved.ERROR_DOM_PATH, stays.ERROR_DOM_PATH);
    EXPECT_EQ(moved.PORT, stays.PORT);
  }
}

// An empty id gives DEFAULT_PORT and names that carry no user suffix.
TEST(SessionIdentity, FileNamesOfDefaultSession) {
  const std::string dir = "base";
  const SessionIdentity id = derive_identity("", dir);
  EXPECT_EQ(id.PORT, DEFAULT_PORT);
  EXPECT_EQ(id.SESSION_DIR, in_dir(dir, "whatsapp_session"));
  EXPECT_EQ(id.QR_PATH, in_dir(dir, "QR.jpg"));
  EXPECT_EQ(id.PAIRING_CODE_PATH, in_dir(dir, "pairing_code.txt"));
  EXPECT_EQ(id.ERROR_PATH, in_dir(dir, "error.png"));
  EXPECT_EQ(id.LOGIN_SUCCESS_PATH, in_dir(dir, "whatsapp_login_sucsess.txt"));
  EXPECT_EQ(id.MESSAGE_SUCCESS_PATH, in_dir(dir, "whatsapp_message_sent_sucsess.txt"));
  EXPECT_EQ(id.ERROR_DOM_PATH, in_dir(dir, "error_dom.html"));
  // The separator is the platform's, not a literal slash in the name.
  EXPECT_EQ(std::filesystem::path(id.QR_PATH).filename(), "QR.jpg");
}

}  // namespace
}  // namespace quillomat
