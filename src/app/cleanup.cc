#include "app/cleanup.h"

namespace quillomat {

void run_startup_cleanup(const ShellRunner& shell, bool windows) {
  try {
    if (windows) {
      shell("taskkill /F /IM chromedriver.exe");
    } else {
      shell("killall -9 chromedriver");
      shell("pkill -9 chromedriver");
    }
  } catch (const std::exception&) {
  }
}

}  // namespace quillomat
