// Runs the driver provisioning alone, as the tool's driver choice would, for
// the end-to-end tests: prints the driver's path, or the error and its kind.
//   quillomat_provision_probe CONFIG_DIR

#include <cstdio>
#include <exception>
#include <string>

#include "core/setting_registry.h"
#include "browser/chrome_discovery.h"
#include "provision/provision.h"
#include "sys/env.h"

int main(int argc, char** argv) {
  using namespace quillomat;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG_DIR\n", argv[0]);
    return 2;
  }
  const std::string storage_dir = argv[1];
  try {
    // The settings as a run with that storage directory reads them.
    sys::set_env("WHATSAPP_STORAGE_DIR", storage_dir);
    const auto settings = SettingValues::read();
    auto chrome = browser::get_chrome_path(settings.value(Setting::ChromePath));
    std::printf("%s\n", provision::provision_chromedriver(chrome, settings).c_str());
    return 0;
  } catch (const provision::ProvisionError& e) {
    std::fprintf(stderr, "Error: %s\nkind: %s\n", e.what(), provision::kind_name(e.kind()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\nkind: untyped\n", e.what());
  }
  return 1;
}
