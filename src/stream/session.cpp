// Stream session counters and the last launch identifier.
#include "stream/session.h"

#include <algorithm>
#include <mutex>

namespace stream {

  std::atomic<int> running_sessions {0};
  std::atomic<bool> launch_noted {false};

  namespace {
    std::mutex launch_id_mutex;
    std::optional<launch_id_t> launch_id;  // guarded by launch_id_mutex
  }  // namespace

  void note_last_launch_id(std::optional<launch_id_t> id) {
    launch_noted = true;
    if (!id || std::all_of(id->begin(), id->end(), [](std::uint8_t b) { return b == 0; })) {
      return;
    }
    std::lock_guard lock {launch_id_mutex};
    launch_id = *id;
  }

  std::optional<launch_id_t> last_launch_id() {
    std::lock_guard lock {launch_id_mutex};
    return launch_id;
  }

  void clear_last_launch_id() {
    std::lock_guard lock {launch_id_mutex};
    launch_id.reset();
  }

}  // namespace stream
