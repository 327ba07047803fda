#pragma once
// What rights the tool's own process runs with.

namespace quillomat::sys {

// Whether the process runs as the superuser (effective user id 0). Always
// false on Windows, which has no such user: an administrator's process is
// an ordinary one to the programs it starts.
bool running_as_superuser();

}  // namespace quillomat::sys
