#include "sys/userns.h"

namespace quillomat::sys {

UserNamespaceProbe probe_user_namespaces() { return {UserNamespaceProbe::Answer::NotApplicable, {}}; }

}  // namespace quillomat::sys
