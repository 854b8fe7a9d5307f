// The live configuration records, their saved defaults and the reset.
#include "config/records/config.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace config {

  marrowby_t marrowby;
  input_t input;
  stream_t stream;
  lossless_scaling_t lossless_scaling;
  rtss_t rtss;
  frame_limiter_t frame_limiter;
  audio_t audio;
  video_t video;
  nvhttp_t nvhttp;

  std::shared_mutex config_lock;
  std::shared_mutex session_fields_mutex;

  std::string configured_output_name() {
    std::shared_lock lk {config_lock};
    std::shared_lock fields {session_fields_mutex};
    return video.output_name;
  }
  flags_t command_line_flags;

  namespace {
    // Written once by install_defaults, read by the resets. Until then they
    // hold the constant defaults of the record types.
    struct saved_defaults_t {
      video_t video;
      audio_t audio;
      stream_t stream;
      input_t input;
      frame_limiter_t frame_limiter;
      rtss_t rtss;
      lossless_scaling_t lossless_scaling;
      marrowby_t marrowby;
      nvhttp_t nvhttp;
    };

    saved_defaults_t &saved() {
      static saved_defaults_t copies;
      return copies;
    }

    std::once_flag install_once;
    std::atomic<bool> installed {false};
    std::string installed_dir;  // written once inside install_once, before `installed`

    void apply_computed(records_t &r, const computed_defaults_t &d) {
      r.stream.file_apps = d.config_dir + "/apps.json";
      r.nvhttp.marrowby_name = d.host_name;
      r.input.gamepad = d.first_gamepad;
      r.marrowby.locale = "en";
      r.marrowby.min_log_level = d.min_log_level;
      r.marrowby.config_file = d.config_dir + "/quillmere.conf";
      r.marrowby.cmd = {};
      r.marrowby.address_family = "ipv4";
      r.marrowby.bind_address.clear();
      r.marrowby.log_path = d.config_dir + "/quillmere.log";
    }
  }  // namespace

  bool install_defaults(const computed_defaults_t &defaults) {
    bool did = false;
    std::call_once(install_once, [&] {
      records_t live = copy_records();
      apply_computed(live, defaults);
      install_records(std::move(live));

      auto &s = saved();
      s.video = video;
      s.audio = audio;
      s.stream = stream;
      s.input = input;
      s.frame_limiter = frame_limiter;
      s.rtss = rtss;
      s.lossless_scaling = lossless_scaling;
      s.marrowby = marrowby;
      s.nvhttp = nvhttp;
      installed_dir = defaults.config_dir;
      installed.store(true, std::memory_order_release);
      did = true;
    });
    return did;
  }

  bool defaults_installed() {
    return installed.load(std::memory_order_acquire);
  }

  std::string config_dir() {
    return installed.load(std::memory_order_acquire) ? installed_dir : std::string {};
  }

  void reset_to_defaults(records_t &r) {
    const auto &s = saved();

    // Fields that the credentials code and the command line own survive.
    auto username = std::move(r.marrowby.username);
    auto password = std::move(r.marrowby.password);
    auto salt = std::move(r.marrowby.salt);
    auto config_file = std::move(r.marrowby.config_file);
    auto cmd = r.marrowby.cmd;

    r.video = s.video;
    r.audio = s.audio;
    r.stream = s.stream;
    r.input = s.input;
    r.frame_limiter = s.frame_limiter;
    r.rtss = s.rtss;
    r.lossless_scaling = s.lossless_scaling;
    r.marrowby = s.marrowby;
    // Reset as well, so that an option removed from the file (a narrower
    // web-console reach, another state file) returns to its default.
    r.nvhttp = s.nvhttp;

    r.marrowby.username = std::move(username);
    r.marrowby.password = std::move(password);
    r.marrowby.salt = std::move(salt);
    r.marrowby.config_file = std::move(config_file);
    r.marrowby.cmd = cmd;
    // Command-line flag letters must outlast the reset; the `flags` and
    // `upnp` options toggle on top of them.
    r.marrowby.flags = s.marrowby.flags | command_line_flags;
  }

  void reset_to_defaults() {
    records_t live = copy_records();
    reset_to_defaults(live);
    install_records(std::move(live));
  }

  records_t copy_records() {
    // A launch and an application's end write input.controller,
    // input.gamepad and video.output_name under this lock alone.
    std::shared_lock fields {session_fields_mutex};
    return records_t {marrowby, input, stream, lossless_scaling, rtss, frame_limiter, audio, video, nvhttp};
  }

  void install_records(records_t &&r) {
    std::unique_lock fields {session_fields_mutex};
    marrowby = std::move(r.marrowby);
    input = std::move(r.input);
    stream = std::move(r.stream);
    lossless_scaling = std::move(r.lossless_scaling);
    rtss = std::move(r.rtss);
    frame_limiter = std::move(r.frame_limiter);
    audio = std::move(r.audio);
    video = std::move(r.video);
    nvhttp = std::move(r.nvhttp);
  }

}  // namespace config
