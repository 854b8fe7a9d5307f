// Capability checks and the privilege drop that compositor capture paths
// require: CAP_SYS_ADMIN (and with `extended` also CAP_SYS_NICE) must be gone
// from the effective and permitted sets before they run.
#pragma once

// True when a capability of the list is effective or permitted for the
// calling thread (false when the sets cannot be read).
bool has_elevated_privileges(bool extended);

// Removes the capabilities of the list from the effective and permitted sets
// for good, verifies the result and makes the process dumpable again.
bool drop_elevated_privileges(bool extended);
