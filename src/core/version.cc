/*
 * Returns the version string compiled in from quillomat_version.h.
 */
#include "core/version.h"

#include "quillomat_version.h"

namespace quillomat {

std::string_view version() { return QUILLOMAT_VERSION; }

}  // namespace quillomat
