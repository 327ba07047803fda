/*
 * Always refuses to supply a ChromeDriver, throwing Error that points to the PATH or
 * CHROME_DRIVER_PATH.
 */
#include "browser/provision.h"

#include "sys/error.h"

namespace quillomat::browser {

std::string provision_chromedriver() {
  throw Error(
      "automatic ChromeDriver download is not available yet; install chromedriver on the PATH "
      "or set CHROME_DRIVER_PATH");
}

}  // namespace quillomat::browser
