#pragma once
// A headless Chromium with a WebDriver session on it, for tests of page
// scripts against the real browser. Posix only.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sys/fs.h"
#include "sys/process.h"
#include "webdriver/webdriver.h"

namespace quillomat::webdriver::testing {

// A headless Chromium on a port of its own choosing, and a session on it.
class Browser {
 public:
  static std::unique_ptr<Browser> start() {
    auto chrome = sys::find_executable("chromium");
    if (!chrome || !std::filesystem::exists("/usr/bin/chromedriver")) return nullptr;
    auto b = std::unique_ptr<Browser>(new Browser);
    b->profile_ = std::filesystem::temp_directory_path() / ("qm-chromium-" + std::to_string(::getpid()));
    std::filesystem::remove_all(b->profile_);
    std::filesystem::create_directories(b->profile_);
    b->chrome_ = sys::start_child({*chrome, "--headless=new", "--no-sandbox", "--disable-gpu",
                                   "--disable-dev-shm-usage", "--no-first-run", "--remote-debugging-port=0",
                                   "--user-data-dir=" + b->profile_.string(), "about:blank"});
    const std::filesystem::path port_file = b->profile_ / "DevToolsActivePort";
    int port = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); port == 0 && std::chrono::steady_clock::now() < deadline;) {
      std::ifstream in(port_file);
      if (!(in >> port)) {
        port = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (port == 0) throw std::runtime_error("Chromium wrote no DevToolsActivePort");
    b->service_ = std::make_unique<DriverService>("/usr/bin/chromedriver");
    b->session_ = Session::attach(*b->service_, port, PageLoadStrategy::Normal);
    return b;
  }
  ~Browser() {
    try {
      session_.reset();
      service_.reset();
      chrome_->kill();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
  }
  Session& session() { return *session_; }
  // A file of its own for each page: a page may reload itself, which the
  // browser refuses to a data: URL.
  void show(const std::string& html) {
    const std::filesystem::path page = profile_ / ("page-" + std::to_string(++pages_) + ".html");
    sys::write_file_atomic(page, html);
    session_->navigate("file://" + page.string());
  }

 private:
  Browser() = default;
  std::filesystem::path profile_;
  int pages_ = 0;
  std::unique_ptr<sys::ChildProcess> chrome_;
  std::unique_ptr<DriverService> service_;
  std::unique_ptr<Session> session_;
};

}  // namespace quillomat::webdriver::testing
