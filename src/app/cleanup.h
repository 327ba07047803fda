#pragma once
// The start-up clean-up of ChromeDriver processes left by earlier runs.

#include <functional>
#include <string>

#include "sys/process.h"

namespace quillomat {

using ShellRunner = std::function<sys::ShellResult(const std::string&)>;

// Runs the clean-up commands one after another, waiting for each; exit
// statuses are ignored, and a shell that cannot start at all ends the
// clean-up silently.
void run_startup_cleanup(const ShellRunner& shell, bool windows);

}  // namespace quillomat
