#pragma once
// Looking at other processes of this machine.

#include <string>
#include <vector>

namespace quillomat::sys {

// Processes (not zombies) that have `argument` as one whole command-line
// argument; processes that are not this user's to read are left out.
std::vector<long> find_processes_with_argument(const std::string& argument);

// This machine's host name, empty when unknown.
std::string host_name();

}  // namespace quillomat::sys
