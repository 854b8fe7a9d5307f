// Probing one encoder: the probe display, the test encode of one stream
// format and the capability words it yields.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/capture/display.h"
#include "video/encoders.h"
#include "video/video.h"

namespace video {

  // Opens a session of `encoder` for `config` on the display, feeds frames
  // until the first packet and checks it: -1 when the format does not work,
  // else whether the first key frame carried VUI parameters (1 or 0).
  int validate_config(std::shared_ptr<platf::display_t> &display, encoder_t &encoder, const config_t &config);

  // True once a stop asked the probe to end: the probe tries no further
  // encoder or test format (see stop_background_probe).
  bool probe_stopping();
  void set_probe_stop(bool stop);

  // Probes every codec of `encoder` and publishes its capability words; true
  // when H.264 works.
  bool probe_encoder(encoder_t &encoder, bool prefer_automatic_first, const probe_context_t &context);

  // Replaces the display in `holder` with a new one from the display factory;
  // one retry after 200 ms, then 300 ms of rest and an empty holder.
  void reset_display(std::shared_ptr<platf::display_t> &holder, platf::mem_type_e mem_type, const std::string &name, const config_t &config);

  // Empties the calling thread's probe display cache (each probe run starts
  // afresh and releases the displays of the run before).
  void clear_probe_display_cache();

  // Whether the calling thread's probes opened a capture display (not the
  // synthetic source of native NVENC) since the cache was last cleared:
  // without one no encoder could be tried on anything to capture.
  bool probe_opened_capture_display();

  // What a failed probe run found, for its fatal lines.
  enum class probe_finding_e {
    none,  // the last run succeeded (or none failed yet)
    nothing_to_capture,
    software_failed,  // the software encoder was chosen and would not open
    no_encoder,  // displays, but no encoder worked on them
  };

  // Records what the run found; true when it differs from the last run's,
  // so that its fatal lines are said once and not at every launch's probe.
  bool note_probe_finding(probe_finding_e finding);

  // The display factory probing and capture use; tests put their own in.
  using display_factory_t = std::function<std::shared_ptr<platf::display_t>(platf::mem_type_e, const std::string &, const config_t &)>;
  void set_display_factory(display_factory_t factory);
  std::shared_ptr<platf::display_t> make_capture_display(platf::mem_type_e mem_type, const std::string &name, const config_t &config);

  // The fixed test formats of probing.
  config_t probe_config_one_ref(int video_format);
  config_t probe_config_auto_ref(int video_format);
  config_t probe_config_h264_444();
  config_t probe_config_hdr();

}  // namespace video
