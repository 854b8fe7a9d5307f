// The libpulse audio control (outside machine-host mode). Requests are made
// under the threaded main loop's lock and wait on it; every wait ends when
// the connection leaves the ready state, so a lost server never blocks a
// caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/audio/audio_control.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace platf::pa {

  // Sink property that marks the null sinks this host made; same-named sinks
  // without it belong to someone else and are never unloaded by us.
  inline constexpr const char *owner_property = "quillmere.owner";
  inline constexpr const char *owner_value = "quillmere";

  // The bound of the connection set-up to the sound server.
  inline constexpr std::chrono::milliseconds setup_bound {3000};

  // The module-null-sink argument text of one layout.
  std::string null_sink_arguments(std::string_view name, const std::uint8_t *speakers, int channels);

  class server_t: public audio_control_t {
  public:
    server_t() = default;
    ~server_t() override;
    server_t(const server_t &) = delete;
    server_t &operator=(const server_t &) = delete;

    // Connects to the default server: 0 when the connection is ready.
    int init();

    int set_sink(const std::string &sink) override;
    std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                      std::uint32_t frame_size, bool continuous_audio, bool host_audio) override;
    bool is_sink_available(const std::string &sink) override;
    std::optional<sink_t> sink_info() override;
    bool connected() override;

    std::string get_default_sink_name();
    std::string get_monitor_name(const std::string &sink);
    // The new module's index, or PA_INVALID_INDEX.
    std::uint32_t load_null_sink(std::string_view name, const std::uint8_t *speakers, int channels);
    void unload_null_sink(std::uint32_t index);

    // Sink-list entry: remembers a null sink of ours by name (main-loop thread).
    void note_sink(const char *name, std::uint32_t owner_module, const char *owner);

  private:
    static void on_state(pa_context *context, void *userdata);

    enum class request_e {
      no_operation,  // libpulse made no operation (logged when a message was given)
      incomplete,  // the connection left the ready state first
      done,
    };

    // Runs one request and waits for it; the caller holds the loop lock.
    template<class Start>
    request_e request(Start start, const char *no_operation_message);

    // Text of the connection's last error (caller holds the loop lock).
    std::string last_error();

    struct null_sink_t {
      std::uint32_t index = static_cast<std::uint32_t>(-1);  // owner module
      bool ours = false;  // made by this host: unloaded at the end
      bool present = false;  // seen by the last sink list or loaded since
    };

    pa_threaded_mainloop *loop_ = nullptr;  // freed last
    pa_context *context_ = nullptr;  // guarded by the loop lock
    bool started_ = false;  // the loop thread runs
    std::mutex sink_name_mutex_;
    std::string sink_name_;  // guarded by sink_name_mutex_; last sink made the default, empty until then
    // Stereo, 5.1, 7.1; written by the sink list on the loop thread while the
    // one caller of sink_info waits for it.
    std::array<null_sink_t, 3> null_sinks_ {};
  };

}  // namespace platf::pa
