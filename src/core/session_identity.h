#pragma once
// A session's debugging port and file names, from its user id.

#include <optional>
#include <string>
#include <string_view>

namespace quillomat {

inline constexpr int DEFAULT_PORT = 9223;
inline constexpr int PORT_RANGE_START = 9200;
inline constexpr int PORT_RANGE_SIZE = 790;

// Hash over the user id's code points (UTF-8 in).
int get_port_for_user(std::string_view uid);

struct SessionIdentity {
  std::string user_id;  // empty for the default session
  int PORT = DEFAULT_PORT;
  std::string SESSION_DIR;
  std::string QR_PATH;
  // The pairing code of a link by phone number, beside the QR image.
  std::string PAIRING_CODE_PATH;
  std::string ERROR_PATH;
  std::string LOGIN_SUCCESS_PATH;
  std::string MESSAGE_SUCCESS_PATH;
  std::string ERROR_DOM_PATH;
  // --check-page's screenshot and page source.
  std::string PAGE_CHECK_PNG;
  std::string PAGE_CHECK_HTML;
};

// The profile lies in `profile_dir` when that is given, else in `storage_dir`
// like every other file of the session.
SessionIdentity derive_identity(const std::string& user_id, const std::string& storage_dir,
                                const std::string& profile_dir = {});

// Why a user id cannot name a session's files, or nothing when it can.
// `windows` adds the characters a Windows file name cannot hold.
std::optional<std::string> user_id_problem(std::string_view uid, bool windows);

}  // namespace quillomat
