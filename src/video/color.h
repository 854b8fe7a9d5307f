// Colour and timing helpers the whole pipeline shares, and the encode device
// a display hands out for a stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "input/touch_port.h"
#include "platform/linux/capture/display.h"
#include "video/encoders.h"

namespace video {

  // Per-stream memory of the display's HDR state, so a display that briefly
  // reports SDR during a reinit does not downgrade an HDR stream.
  struct hdr_latch_t {
    bool display_was_hdr = false;
    bool metadata_cached = false;
    platf::hdr_metadata_t metadata {};
  };

  // Set once a native NVENC teardown failed; never cleared.
  extern std::atomic<bool> nvenc_quarantined;

  colorspace_t colorspace_for(const config_t &config, bool display_is_hdr);

  input::touch_port_t make_touch_port(const platf::display_t &display, int width, int height);

  std::unique_ptr<platf::encode_device_t> make_encode_device_for_display(platf::display_t &display, encoder_t &encoder, const config_t &config, hdr_latch_t *latch);

  // Refuses what no encoder can run at: below 1 frame per second the frame
  // interval and every rate-control division are undefined.
  bool valid_framerate(const config_t &config);

  // A client bitrate clamped to 1..800000 kbps and, when positive, the
  // host's maximum.
  int clamp_client_bitrate(std::int64_t kbps, int host_max_kbps);

}  // namespace video
