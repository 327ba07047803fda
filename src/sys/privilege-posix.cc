/*
 * Reports the superuser only for effective user id 0, whatever the real user id.
 */
#include "sys/privilege.h"

#include <unistd.h>

namespace quillomat::sys {

bool running_as_superuser() { return ::geteuid() == 0; }

}  // namespace quillomat::sys
