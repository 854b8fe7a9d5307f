// The desktop session the broker serves, read from the state file that the
// installation writes for the current desktop (or greeter) session.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace session_broker {

  inline constexpr char session_state_path[] = "/run/quillmere/session.env";
  inline constexpr std::size_t max_session_groups = 128;

  // One fixed-size record, zero-filled before each load.
  struct broker_session {
    char session[128];
    char role[16];
    char user[64];
    char home[4096];
    char runtime[4096];
    char display[64];
    char xdisplay[64];
    char xauthority[4096];
    std::uint64_t generation;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t groups[max_session_groups];
    std::size_t group_count;
  };

  // Fills `snapshot` from the state file; false with errno EPERM for a file
  // or identity that is not trusted, EINVAL for a malformed file.
  bool broker_load_session(broker_session &snapshot, gid_t service_gid, std::uint64_t generation,
                           const char *path = session_state_path);

  bool same_session(const broker_session &a, const broker_session &b);

  bool is_greeter(const broker_session &snapshot);

}  // namespace session_broker
