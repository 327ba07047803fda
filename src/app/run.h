#pragma once
// app/: the entry: options, the run sequence and the start-up clean-up.

namespace quillomat {

// The whole run; returns the process exit status.
int run_main(int argc, char** argv);

}  // namespace quillomat
