#pragma once
// The file paste. The browser runs on this machine and reads the file
// itself: a hidden file input added to the page takes the file's path by
// WebDriver's Element Send Keys (ChromeDriver sets the input's files from
// the path; no bytes cross the WebDriver connection), and the paste script
// wraps the input's File in one of the tool's name and type.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "webdriver/webdriver.h"
#include "sys/readable_file.h"

namespace quillomat::webclient {

// A pipe or device given as the file is copied into the storage directory
// before the paste; beyond these it is refused.
inline constexpr sys::StreamCopyLimits STREAM_FILE_LIMITS{std::uint64_t{1} << 30, std::chrono::seconds{30}};

// Pastes the file at `file` (absolute) on `target` as a File named `name`
// of type `content_type`. Throws on failure; the input leaves the page on
// every way out on which the page still answers.
void paste_file(webdriver::Session& driver, const std::filesystem::path& file, const std::string& name,
                const std::string& content_type, const webdriver::Element& target);

}  // namespace quillomat::webclient
