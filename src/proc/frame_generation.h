// Frame-generation policy of a launch or stream session, the frame-limiter
// provider names, and the global Proton stream policy that applies the
// stream's limit and colour mode to games started outside the host.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace proc {

  struct frame_generation_inputs_t {
    std::int32_t frame_rate = 0;  // whole Hz up to 999, millihertz from 1000
    std::int32_t fallback_rate_millihz = 0;
    std::int32_t rate_millihz = 0;  // preferred when not 0
    bool forced_switch = false;
    bool lossless_switch = false;
    std::optional<std::int32_t> limit_override;
    std::string provider;
    bool frame_generation_requested = false;
    std::string capture_method;
    bool capture_default_switch = false;
    bool auto_switch = false;
    std::int32_t multiplier = 0;  // 0 or less: 1
    std::int32_t fixed_target_millihz = 0;  // replaces the computed target when not 0
  };

  struct frame_generation_policy_t {
    std::int32_t frame_rate = 0;
    std::int32_t fallback_rate_millihz = 0;
    std::int32_t rate_millihz = 0;
    std::string provider = "lossless-scaling";
    std::optional<std::int32_t> limit_override;
    bool smooth_motion = false;
    bool frame_generation_requested = false;
    bool capture_switch = false;
    bool capture_fallback_switch = false;
    bool auto_switch = false;
    bool limiter_switch = false;
    std::optional<std::uint32_t> target_fps;
    std::optional<std::uint32_t> target_millihz;
    std::int32_t multiplier = 1;
    bool fixed_target = false;
  };

  // A limiter provider name with '+', '-', '_' and blanks dropped and the
  // case folded: the form the provider tests compare.
  std::string normalized_limiter_provider(std::string_view provider);

  // Empty, "auto", "proton", "mangohudproton", "protonmangohud".
  bool limiter_provider_uses_proton(std::string_view provider);
  // Empty, "auto", "mangohudproton", "protonmangohud".
  bool limiter_method_uses_mangohud(std::string_view provider);

  // "nvidia-smooth-motion", "game-provided" or "lossless-scaling".
  std::string canonical_frame_generation_provider(std::string_view name);

  frame_generation_policy_t resolve_frame_generation_policy(const frame_generation_inputs_t &inputs);

  // A rate as millihertz: whole Hz up to 999 (a client's 60 means 60 Hz),
  // millihertz from 1000; 0 or less gives 0.
  std::int64_t rate_to_millihz(std::int64_t rate);

  // "60", "59.94", "1000": whole frames per second and the millihertz
  // remainder without trailing zeros.
  std::string millihz_text(std::uint32_t millihz);

  // A launch record's frame rate as frames per second with three decimals
  // ("60.000" for both 60 and 60000, "59.940" for 59940); empty for 0 or
  // less. The form of MARROWBY_CLIENT_FPS.
  std::string client_fps_text(std::int64_t rate);

  // The stream's limit and colour mode for games the desktop user starts
  // outside the host: one helper process runs while any slot is set.
  namespace proton_stream_policy {

    struct slot_t {
      frame_generation_policy_t policy;
      std::int32_t color_mode = 0;  // 0 SDR, 1 10-bit SDR, 2 HDR
      bool wayland_hdr = false;
    };

    // Slot 0: the stream session; 1: the browser preview; 2: a Steam game
    // handed to a running Steam client.
    inline constexpr std::size_t slot_count = 3;

    // Guards the slots, the helper and its signature.
    extern std::mutex mutex;

    void set_session(std::size_t slot, const frame_generation_policy_t &policy, std::int32_t color_mode, bool wayland_hdr);
    void clear_session(std::size_t slot);

    // Brings the helper in line with the slots; the caller holds `mutex`.
    // Waits up to 15 s for a new helper's "READY " line.
    void apply();

    // Empties a slot; the caller holds `mutex` (termination, then apply).
    void clear_slot_locked(std::size_t slot);

  }  // namespace proton_stream_policy

}  // namespace proc
