#pragma once
// Leases of the ChromeDriver processes this run started.

#include <filesystem>

namespace quillomat::webdriver {

// Leases: while a run lives it holds a lock on {lease dir}/{pid}.lock for
// each ChromeDriver it started, holding that driver's start token, so the
// start-up clean-up of other runs can tell a live run's driver from one a
// dead run left behind.
std::filesystem::path driver_lease_dir();  // throws SysError
std::filesystem::path driver_lease_path(const std::filesystem::path& dir, long pid);
// Failures leave the driver unleased, which only means no clean-up ever
// ends it; this run stops it itself.
void lease_driver(long pid);
void release_driver(long pid);

}  // namespace quillomat::webdriver
