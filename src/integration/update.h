// Update check: asks the publisher's release list whether a newer release
// exists and has the tray announce it.
#pragma once

#include <string>
#include <string_view>

namespace update {

  // Requests a check on the update checker's own thread. Without `force` the
  // checker throttles to one check per update_check_interval.
  void trigger_check(bool force);

  // A stream has started: a forced check 3 seconds later, on a detached
  // thread of its own.
  void on_stream_started();

  // True when the version carries a pre-release identifier other than
  // "stable" (compared without regard to case).
  bool is_prerelease(std::string_view version);

  // The version of the last release the notifier announced; saved with the
  // pairing state so a restart does not announce it again.
  std::string last_notified_version();
  void set_last_notified_version(std::string version);

}  // namespace update
