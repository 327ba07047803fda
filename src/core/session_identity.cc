/*
 * Derives a session's debugging port and the paths of its profile, QR image, pairing code, error
 * captures, markers and page checks from its user id, and vets a user id before it names files.
 * The port comes from a hash over the id's code points, folded into the port range. Each path
 * joins the storage directory, or the profile directory for the browser profile, with a name that
 * carries the id. The longest of those names sets how many bytes an id may have.
 */
#include "core/session_identity.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/unicode.h"
#include "sys/fs.h"

namespace quillomat {
namespace {

// Most file systems cap one path component at 255 bytes.
constexpr std::size_t kMaxFileNameBytes = 255;

// The longest file name a user id enters.
constexpr std::string_view kLongestPrefix = "whatsapp_message_sent_success_";
// MESSAGE_SUCCESS_PATH is built from these same two pieces, so the length check in user_id_problem
// measures exactly the name that gets written.
constexpr std::string_view kLongestSuffix = ".txt";

std::string join(const std::string& dir, const std::string& name) {
  return sys::path_text(sys::u8path(dir) / sys::u8path(name));
}

}  // namespace

// The empty id is the default session and keeps DEFAULT_PORT. Any other id lands in
// PORT_RANGE_START to PORT_RANGE_START + PORT_RANGE_SIZE - 1. For example, "a" gives h = 97, and
// 97 % 790 = 97, so the port is 9297.
int get_port_for_user(std::string_view uid) {
  if (uid.empty()) return DEFAULT_PORT;
  // Bytes that are not UTF-8 still count, so distinct ids keep distinct
  // ports as far as the hash allows.
  std::int64_t h = 0;
  // Reducing modulo 1000003 at each step keeps h small, so h * 31 cannot overflow int64 however
  // long the id is.
  for (char32_t c : unicode::decode_utf8_escaped(uid)) h = (h * 31 + static_cast<std::int64_t>(c)) % 1000003;
  return PORT_RANGE_START + static_cast<int>(h % PORT_RANGE_SIZE);
}

SessionIdentity derive_identity(const std::string& user_id, const std::string& storage_dir,
                                const std::string& profile_dir) {
  // An empty profile_dir means the profile sits in the storage directory next to the session's
  // other files.
  const std::string& profiles = profile_dir.empty() ? storage_dir : profile_dir;
  SessionIdentity id;
  id.user_id = user_id;
  id.PORT = get_port_for_user(user_id);
  // Only the empty id gets unsuffixed names. Every other id is spliced verbatim into each name,
  // which is why user_id_problem vets it first.
  if (user_id.empty()) {
    id.SESSION_DIR = join(profiles, "whatsapp_session");
    id.QR_PATH = join(storage_dir, "QR.jpg");
    id.PAIRING_CODE_PATH = join(storage_dir, "pairing_code.txt");
    id.ERROR_PATH = join(storage_dir, "error.png");
    // The default session's marker names are misspelt; hosts look for them
    // under exactly these names.
    id.LOGIN_SUCCESS_PATH = join(storage_dir, "whatsapp_login_sucsess.txt");
    id.MESSAGE_SUCCESS_PATH = join(storage_dir, "whatsapp_message_sent_sucsess.txt");
  } else {
    id.SESSION_DIR = join(profiles, "whatsapp_session_" + user_id);
    id.QR_PATH = join(storage_dir, "QR_" + user_id + ".jpg");
    id.PAIRING_CODE_PATH = join(storage_dir, "pairing_code_" + user_id + ".txt");
    id.ERROR_PATH = join(storage_dir, "error_" + user_id + ".png");
    id.LOGIN_SUCCESS_PATH = join(storage_dir, "whatsapp_login_success_" + user_id + ".txt");
    id.MESSAGE_SUCCESS_PATH = join(storage_dir, std::string(kLongestPrefix) + user_id + std::string(kLongestSuffix));
  }
  // This name carries no user id, so every session writes the same DOM capture file.
  id.ERROR_DOM_PATH = join(storage_dir, "error_dom.html");
  const std::string page_check = user_id.empty() ? "page_check" : "page_check_" + user_id;
  id.PAGE_CHECK_PNG = join(storage_dir, page_check + ".png");
  id.PAGE_CHECK_HTML = join(storage_dir, page_check + ".html");
  return id;
}

// The checks run in this order: path separators on every platform, then Windows-only characters,
// then length. The first failure wins.
std::optional<std::string> user_id_problem(std::string_view uid, bool windows) {
  for (char c : uid) {
    if (c == '/' || c == '\\') return "a user id must not contain '/' or '\\'";
  }
  if (windows) {
    for (char c : uid) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20) return "a user id must not contain control characters";
      if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) {
        return std::string("a user id must not contain '") + c + "' on Windows";
      }
    }
  }
  // Length is counted in bytes, not characters. The prefix is 30 bytes and the suffix 4, so an id
  // of up to 255 - 30 - 4 = 221 bytes passes, and one of 222 bytes is refused.
  const std::size_t longest = kLongestPrefix.size() + uid.size() + kLongestSuffix.size();
  if (longest > kMaxFileNameBytes) {
    return "a user id may be at most " + std::to_string(kMaxFileNameBytes - kLongestPrefix.size() - kLongestSuffix.size()) +
           " bytes long (its file names are limited to " + std::to_string(kMaxFileNameBytes) + " bytes)";
  }
  return std::nullopt;
}

}  // namespace quillomat
