#pragma once

namespace quillomat {

// The whole run; returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace quillomat
