// Control block of our stand-in NvFBC library (libnvidia-fbc.so.1): tests
// script the status, outputs and grabs and read back the calls made. Loaded
// from its path before the code under test opens it by name.
#pragma once

#include <cstdint>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/graphics/nvfbc.h"

namespace nvfbc_stub {

  using namespace cuda::nvfbc::api;

  struct grab_t {
    status_t status = 0;
    bool new_frame = true;
    std::uint32_t width = 0;  // 0: the frame's own size
    std::uint32_t height = 0;
  };

  struct control_t {
    std::mutex mutex;
    // Scripted.
    status_t create_instance_status = 0;
    bool capture_possible = true;
    bool xrandr = true;
    std::uint32_t screen_width = 5760;
    std::uint32_t screen_height = 1080;
    std::vector<output_t> outputs;
    std::deque<grab_t> grabs;  // then every grab succeeds with a new frame
    std::uint32_t frame_width = 0;  // the frame grabs hand out (B, G, R, A)
    std::uint32_t frame_height = 0;
    std::vector<std::uint8_t> frame;
    int create_instance_delay_ms = 0;  // NvFBCCreateInstance sleeps this long first
    // Recorded.
    std::vector<std::string> bad_versions;  // calls whose version word was wrong
    std::vector<capture_session_params_t> sessions;
    int sessions_destroyed = 0;
    int handles = 0;
    int handles_destroyed = 0;
    int cuda_setups = 0;
    int instances_created = 0;  // successful NvFBCCreateInstance calls
    std::vector<std::pair<std::uint32_t, std::uint32_t>> grab_calls;  // flags, timeout

    void reset() {
      std::lock_guard lk {mutex};
      create_instance_status = 0;
      capture_possible = true;
      xrandr = true;
      screen_width = 5760;
      screen_height = 1080;
      outputs.clear();
      for (std::uint32_t i = 0; i < 3; ++i) {
        output_t o {};
        o.id = 0x100 + i;
        std::snprintf(o.name, sizeof(o.name), "DP-%u", i);
        o.tracked_box = {1920 * i, 0, 1920, 1080};
        outputs.push_back(o);
      }
      grabs.clear();
      frame_width = frame_height = 0;
      frame.clear();
      create_instance_delay_ms = 0;
      bad_versions.clear();
      sessions.clear();
      sessions_destroyed = handles = handles_destroyed = cuda_setups = instances_created = 0;
      grab_calls.clear();
    }
  };

  inline constexpr const char *control_symbol = "quillmere_nvfbc_stub_control";

  inline control_t *load(const char *path) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      return nullptr;
    }
    auto fn = reinterpret_cast<control_t *(*) ()>(dlsym(handle, control_symbol));
    if (!fn) {
      return nullptr;
    }
    auto *control = fn();
    control->reset();
    return control;
  }

}  // namespace nvfbc_stub
