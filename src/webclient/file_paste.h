#pragma once
// The file paste's script call, built by hand: the file's Base64 text is
// encoded straight into the request body, which is the payload's only copy
// besides the file bytes.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "webdriver/webdriver.h"
#include "sys/error.h"

namespace quillomat::webclient {

// The largest Base64 payload one script call carries: ChromeDriver dropped
// the connection at 128 MiB, while 64 MiB went through in 43 s.
inline constexpr std::size_t MAX_PASTE_BASE64_BYTES = std::size_t{96} * 1024 * 1024;

class FileTooLarge : public Error {
 public:
  using Error::Error;
};

constexpr std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Throws FileTooLarge when a file of `file_bytes` bytes cannot be pasted.
void check_paste_size(std::size_t file_bytes);

// 30 s plus 1 s per started MiB of Base64: the page decodes the payload in
// the script, at roughly 1.5 MiB/s for large files.
std::chrono::milliseconds file_paste_script_timeout(std::size_t base64_bytes);

// The execute-script body {"script": ..., "args": [Base64, name, type,
// element]}.
std::string build_file_paste_body(const std::string& script, std::string_view file_bytes,
                                  const std::string& file_name, const std::string& content_type,
                                  const webdriver::json& element_ref);

// The same body with the file read in slices and encoded as it comes, so
// the payload has no second copy while the body is built.
std::string build_file_paste_body_from_file(const std::string& script, const std::filesystem::path& file,
                                            const std::string& file_name, const std::string& content_type,
                                            const webdriver::json& element_ref);

// Sends a prepared execute-script body; returns the script's value. The
// session's script timeout must already cover the call.
webdriver::json execute_prepared_script(webdriver::Session& driver, std::string body,
                                      std::chrono::milliseconds script_timeout);

}  // namespace quillomat::webclient
