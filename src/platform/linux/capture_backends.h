// The capture backends found usable at start-up and the session's desktop
// protocol. Written only by platf::init (on the main thread, before any
// reader exists) and read afterwards without a lock; the portal, which is
// asked off the main thread, adds its bit later to late_capture_backends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace platf {

  // One bit per backend; the words are those of the `capture` option.
  enum class capture_backend_e : std::uint64_t {
    gamescope = 0x01,
    nvfbc = 0x02,
    wlr = 0x04,
    kms = 0x08,
    x11 = 0x10,
    kwin = 0x20,
    portal = 0x40,
  };

  constexpr std::uint64_t bit(capture_backend_e backend) {
    return static_cast<std::uint64_t>(backend);
  }

  enum class desktop_protocol_e : std::int32_t {
    none = 0,
    x11 = 1,
    wayland = 2,
  };

  extern std::uint64_t capture_backends;
  // Backends found after start-up (the portal once it answers).
  extern std::atomic<std::uint64_t> late_capture_backends;
  extern desktop_protocol_e desktop_protocol;

  inline std::uint64_t found_capture_backends() {
    return capture_backends | late_capture_backends.load();
  }

  inline bool has_capture_backend(capture_backend_e backend) {
    return (found_capture_backends() & bit(backend)) != 0;
  }

  // Set while the portal's first answer is awaited (by platf::init and
  // the portal's check).
  void set_late_capture_backends_pending(bool pending);

  // Waits until the backends found after start-up are known (the portal
  // answered, or not within its bound), at most `limit` and while
  // `give_up` is false; true when they are known. The encoder probe of the
  // start-up waits here, on its own thread, so a portal that answers
  // within its bound is tested.
  bool wait_for_late_capture_backends(std::chrono::milliseconds limit, const std::function<bool()> &give_up);

}  // namespace platf
