// Audio controls of the sound server: the default sink, the virtual null
// sinks of the stream and the capture streams. Two kinds exist: libpulse
// (pulse.cpp) and, in machine-host mode, the session helper (session_control.cpp).
//
//   auto control = platf::make_pulse_control();   // null: no sound server
//   auto sinks = control->sink_info();            // makes the null sinks
//   control->set_sink(sinks->null->stereo);
//   auto mic = control->microphone(mapping, 2, 48000, 240, false, false);
//   mic->sample(frame);                           // one frame of floats
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// capture_status_e, shared with the screen capture displays.
#include "platform/linux/capture/display.h"

namespace platf {

  // The sinks a control knows.
  struct sink_t {
    // Names of the three virtual null sinks; present only when all exist.
    struct null_t {
      std::string stereo;
      std::string surround51;
      std::string surround71;
    };

    std::string host;  // the server's default sink when the control looked; empty when none
    std::optional<null_t> null;
  };

  // One capture stream of a sink's sound; destroying it ends the capture.
  class mic_t {
  public:
    virtual ~mic_t() = default;

    // Fills the whole vector (one frame of interleaved floats): ok, or error
    // when the frame could not be filled.
    virtual capture_status_e sample(std::vector<float> &frame_buffer) = 0;
  };

  class audio_control_t {
  public:
    virtual ~audio_control_t() = default;

    // Makes the named sink the server's default: 0, or -1 on failure.
    virtual int set_sink(const std::string &sink) = 0;

    // Reserved; every control answers -1.
    virtual int reserved() { return -1; }

    // Opens a capture of the chosen sink's sound. `mapping` holds `channels`
    // speaker indices; the two flags are passed through unused. Null on failure.
    virtual std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                              std::uint32_t frame_size, bool continuous_audio, bool host_audio) = 0;

    virtual bool is_sink_available(const std::string &sink) = 0;

    // Reads the default sink and makes sure the three null sinks exist;
    // empty on failure.
    virtual std::optional<sink_t> sink_info() = 0;

    // Puts a sink back as the default.
    virtual int restore_sink(const std::string &sink) { return set_sink(sink); }

    // Called after a restore, with the name that was restored (maybe empty).
    virtual void on_sink_restored(const std::string &) {}

    // False once the sound server this control talks to went away (a
    // control kept for a later session is then of no use).
    virtual bool connected() { return true; }
  };

  // Names of the virtual null sinks, by layout.
  inline constexpr std::string_view null_sink_stereo {"sink-marrowby-stereo"};
  inline constexpr std::string_view null_sink_surround51 {"sink-marrowby-surround51"};
  inline constexpr std::string_view null_sink_surround71 {"sink-marrowby-surround71"};

  // The layouts of the null sinks, in the order they are made.
  struct null_sink_layout_t {
    std::string_view name;
    std::string_view word;  // the session helper's layout word
    int channels;
    const char *failure;  // libpulse control's warning when it cannot be made
  };

  inline constexpr null_sink_layout_t null_sink_layouts[] {
    {null_sink_stereo, "stereo", 2, "Couldn't create virtual sink for stereo: "},
    {null_sink_surround51, "surround51", 6, "Couldn't create virtual sink for surround-51: "},
    {null_sink_surround71, "surround71", 8, "Couldn't create virtual sink for surround-71: "},
  };

  // Speaker indices 0..7 in order, the mapping of every null sink.
  inline constexpr std::uint8_t identity_speakers[8] {0, 1, 2, 3, 4, 5, 6, 7};

  // The libpulse control connected to the default server; null (after its
  // error line) when it cannot connect.
  std::unique_ptr<audio_control_t> make_pulse_control();

  // The program the session-helper control runs for every operation.
  inline constexpr const char *session_exec_program = "/usr/libexec/kestrabel/quillmere-session-exec";

  // The control that works through the session helper `program`.
  std::unique_ptr<audio_control_t> make_session_control(std::string program = session_exec_program);

}  // namespace platf
