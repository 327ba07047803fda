/*
 * Never reports the superuser, whatever the process token holds.
 */
#include "sys/privilege.h"

namespace quillomat::sys {

bool running_as_superuser() { return false; }

}  // namespace quillomat::sys
