// Start-up capability sanitising: the host runs with no capability at all or
// with exactly CAP_SYS_ADMIN and CAP_SYS_NICE permitted, and nothing else.
#pragma once

// Brings the process into one of the two accepted states and verifies it:
// without capabilities every set is cleared; with the two permitted ones the
// ambient set is emptied and no-new-privileges is set. Any other entry state
// is refused. Must run before any other thread exists.
// On true errno is unchanged; on false a line has been written to standard
// error and errno holds the reason.
bool sanitize_startup_capabilities();
