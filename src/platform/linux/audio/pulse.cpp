// The libpulse audio control: one connection on a threaded main loop, the
// default sink, the virtual null sinks of the stream and capture streams
// through the "simple" API.
#include "platform/linux/audio/pulse.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/audio/audio_control.h"

namespace platf::pa {

  namespace {

    // Channel positions of speaker indices 0..7.
    constexpr pa_channel_position_t speaker_to_pa_position[8] {
      PA_CHANNEL_POSITION_FRONT_LEFT,
      PA_CHANNEL_POSITION_FRONT_RIGHT,
      PA_CHANNEL_POSITION_FRONT_CENTER,
      PA_CHANNEL_POSITION_LFE,
      PA_CHANNEL_POSITION_REAR_LEFT,
      PA_CHANNEL_POSITION_REAR_RIGHT,
      PA_CHANNEL_POSITION_SIDE_LEFT,
      PA_CHANNEL_POSITION_SIDE_RIGHT,
    };

    // Holds the main-loop lock for a scope; libpulse objects of the
    // connection are touched only under it.
    class loop_lock_t {
    public:
      explicit loop_lock_t(pa_threaded_mainloop *loop): loop_ {loop} { pa_threaded_mainloop_lock(loop_); }

      ~loop_lock_t() { pa_threaded_mainloop_unlock(loop_); }

      loop_lock_t(const loop_lock_t &) = delete;
      loop_lock_t &operator=(const loop_lock_t &) = delete;

    private:
      pa_threaded_mainloop *loop_;
    };

    // The bound of the connection set-up, run by the loop's thread.
    struct setup_deadline_t {
      explicit setup_deadline_t(pa_threaded_mainloop *l): loop {l} {}

      static void on_expired(pa_mainloop_api *, pa_time_event *, const timeval *, void *userdata) {
        auto *self = static_cast<setup_deadline_t *>(userdata);
        self->expired = true;
        pa_threaded_mainloop_signal(self->loop, 0);
      }

      pa_threaded_mainloop *loop;
      bool expired = false;  // under the loop lock
    };

    // What one request's callback leaves for the waiting caller.
    struct reply_t {
      explicit reply_t(pa_threaded_mainloop *l): loop {l} {}

      pa_threaded_mainloop *loop;
      int value = -1;
      std::string text;
      server_t *server = nullptr;
    };

    void wake(pa_threaded_mainloop *loop) {
      pa_threaded_mainloop_signal(loop, 0);
    }

    void on_operation_state(pa_operation *, void *userdata) {
      wake(static_cast<pa_threaded_mainloop *>(userdata));
    }

    void on_success(pa_context *, int success, void *userdata) {
      auto *reply = static_cast<reply_t *>(userdata);
      reply->value = success ? 0 : 1;
      wake(reply->loop);
    }

    void on_index(pa_context *, std::uint32_t index, void *userdata) {
      auto *reply = static_cast<reply_t *>(userdata);
      reply->value = static_cast<int>(index);
      reply->text = std::to_string(index);
      wake(reply->loop);
    }

    void on_server_info(pa_context *, const pa_server_info *info, void *userdata) {
      auto *reply = static_cast<reply_t *>(userdata);
      if (info == nullptr) {
        reply->value = -1;
      } else {
        reply->value = 0;
        if (info->default_sink_name) {
          reply->text = info->default_sink_name;
        }
      }
      wake(reply->loop);
    }

    void on_monitor_info(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
      auto *reply = static_cast<reply_t *>(userdata);
      if (eol < 0) {
        reply->value = -1;
      } else if (eol == 0 && info != nullptr) {
        reply->value = 0;
        if (info->monitor_source_name) {
          reply->text = info->monitor_source_name;
        }
      }
      wake(reply->loop);
    }

  }  // namespace

  namespace {

    // Sink list callback: records the null sinks it finds in the control.
    void on_sink(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
      auto *reply = static_cast<reply_t *>(userdata);
      if (eol < 0) {
        reply->value = -1;
      } else if (eol == 0 && info != nullptr && info->name != nullptr) {
        reply->server->note_sink(info->name, info->owner_module, pa_proplist_gets(info->proplist, owner_property));
      }
      wake(reply->loop);
    }

  }  // namespace

  std::string null_sink_arguments(std::string_view name, const std::uint8_t *speakers, int channels) {
    std::ostringstream args;
    args << "rate=48000 sink_name=" << name << " format=float channels=" << channels << " channel_map=";
    for (int i = 0; i < channels; ++i) {
      args << (i ? "," : "") << pa_channel_position_to_string(speaker_to_pa_position[speakers[i]]);
    }
    // The owner tag tells our sinks from same-named sinks made by others:
    // only ours are unloaded.
    args << " sink_properties='device.description=" << name << ' ' << owner_property << '=' << owner_value << '\'';
    return args.str();
  }

  class mic_attr_t: public mic_t {
  public:
    explicit mic_attr_t(pa_simple *stream): stream_ {stream} {}

    ~mic_attr_t() override { pa_simple_free(stream_); }

    mic_attr_t(const mic_attr_t &) = delete;
    mic_attr_t &operator=(const mic_attr_t &) = delete;

    capture_status_e sample(std::vector<float> &frame_buffer) override {
      int error = 0;
      if (pa_simple_read(stream_, frame_buffer.data(), frame_buffer.size() * sizeof(float), &error) < 0) {
        QM_LOG(error) << "pa_simple_read() failed: " << pa_strerror(error);
        return capture_status_e::error;
      }
      return capture_status_e::ok;
    }

  private:
    pa_simple *stream_;
  };

  server_t::~server_t() {
    if (!loop_) {
      return;
    }
    if (context_ && connected()) {
      // Our null sinks go while the connection is still up; a server that
      // went away took them with it.
      for (std::size_t i = 0; i < null_sinks_.size(); ++i) {
        if (null_sinks_[i].ours) {
          unload_null_sink(null_sinks_[i].index);
        }
      }
    }
    if (started_) {
      {
        loop_lock_t lock {loop_};
        if (context_) {
          pa_context_set_state_callback(context_, nullptr, nullptr);
          pa_context_disconnect(context_);
        }
      }
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) {
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
  }

  void server_t::on_state(pa_context *context, void *userdata) {
    auto *self = static_cast<server_t *>(userdata);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_CONNECTING:
        QM_LOG(debug) << "Connecting to pulseaudio";
        break;
      case PA_CONTEXT_FAILED:
        QM_LOG(debug) << "PulseAudio context failed";
        break;
      case PA_CONTEXT_TERMINATED:
        QM_LOG(debug) << "PulseAudio context terminated";
        break;
      default:
        break;
    }
    // Every waiter re-checks the state: a request never outlives the connection.
    wake(self->loop_);
  }

  int server_t::init() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
      QM_LOG(error) << "Couldn't connect to pulseaudio: no main loop";
      return -1;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "marrowby");
    if (!context_) {
      QM_LOG(error) << "Couldn't connect to pulseaudio: no context";
      return -1;
    }
    pa_context_set_state_callback(context_, &server_t::on_state, this);

    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      QM_LOG(error) << "Couldn't connect to pulseaudio: " << pa_strerror(pa_context_errno(context_));
      return -1;
    }

    // Linux keeps 15 characters of a thread name.
    pa_threaded_mainloop_set_name(loop_, "audio::pulse");
    loop_lock_t lock {loop_};
    if (pa_threaded_mainloop_start(loop_) < 0) {
      QM_LOG(error) << "Couldn't run pulseaudio main loop";
      return -1;
    }
    started_ = true;
    // A server that accepts the connection and never answers would keep the
    // context connecting for ever: a deadline on the loop's own clock.
    setup_deadline_t deadline {loop_};
    auto *api = pa_threaded_mainloop_get_api(loop_);
    timeval when {};
    pa_timeval_add(pa_gettimeofday(&when), static_cast<pa_usec_t>(setup_bound.count()) * PA_USEC_PER_MSEC);
    pa_time_event *timer = api->time_new(api, &when, &setup_deadline_t::on_expired, &deadline);
    const int result = [&] {
      for (;;) {
        const auto state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
          return 0;
        }
        // A context that ends before it was ready is a failure, whichever way it ended.
        if (!PA_CONTEXT_IS_GOOD(state)) {
          QM_LOG(error) << "Couldn't connect to pulseaudio: " << pa_strerror(pa_context_errno(context_));
          return -1;
        }
        if (deadline.expired || !timer) {
          QM_LOG(error) << "The PulseAudio server accepted the connection but did not answer within " << setup_bound.count() << " ms; going on without it";
          pa_context_disconnect(context_);
          return -1;
        }
        pa_threaded_mainloop_wait(loop_);
      }
    }();
    if (timer) {
      api->time_free(timer);
    }
    return result;
  }

  template<class Start>
  server_t::request_e server_t::request(Start start, const char *no_operation_message) {
    // The caller holds the loop lock.
    pa_operation *op = pa_context_get_state(context_) == PA_CONTEXT_READY ? start() : nullptr;
    if (!op) {
      if (no_operation_message) {
        QM_LOG(error) << no_operation_message << last_error();
      }
      return request_e::no_operation;
    }
    pa_operation_set_state_callback(op, &on_operation_state, loop_);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && pa_context_get_state(context_) == PA_CONTEXT_READY) {
      pa_threaded_mainloop_wait(loop_);
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) {
      // The callback must never run later against a reply that is gone.
      pa_operation_cancel(op);
    }
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return done ? request_e::done : request_e::incomplete;
  }

  std::string server_t::last_error() {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY && pa_context_errno(context_) == PA_OK) {
      return pa_strerror(PA_ERR_CONNECTIONTERMINATED);
    }
    return pa_strerror(pa_context_errno(context_));
  }

  int server_t::set_sink(const std::string &sink) {
    QM_LOG(info) << "Setting default sink to: [" << sink << ']';
    reply_t reply {loop_};
    {
      loop_lock_t lock {loop_};
      const auto result = request(
        [&] {
          return pa_context_set_default_sink(context_, sink.c_str(), &on_success, &reply);
        },
        "Couldn't create set default-sink operation: ");
      if (result == request_e::no_operation) {
        return -1;
      }
      if (result != request_e::done || reply.value != 0) {
        QM_LOG(error) << "Couldn't set default-sink [" << sink << "]: " << last_error();
        return -1;
      }
    }
    std::lock_guard lock {sink_name_mutex_};
    sink_name_ = sink;
    return 0;
  }

  std::string server_t::get_default_sink_name() {
    reply_t reply {loop_};
    loop_lock_t lock {loop_};
    const auto result = request(
      [&] {
        return pa_context_get_server_info(context_, &on_server_info, &reply);
      },
      nullptr);
    if (result != request_e::done || reply.value != 0) {
      QM_LOG(error) << "Couldn't get pulseaudio server info: " << last_error();
      return {};
    }
    return reply.text;
  }

  std::string server_t::get_monitor_name(const std::string &sink) {
    reply_t reply {loop_};
    loop_lock_t lock {loop_};
    const auto result = request(
      [&] {
        return pa_context_get_sink_info_by_name(context_, sink.c_str(), &on_monitor_info, &reply);
      },
      nullptr);
    if (result != request_e::done || reply.value != 0) {
      QM_LOG(error) << "Couldn't get pulseaudio sink info for [" << sink << "]: " << last_error();
      return {};
    }
    return reply.text;
  }

  std::uint32_t server_t::load_null_sink(std::string_view name, const std::uint8_t *speakers, int channels) {
    const auto args = null_sink_arguments(name, speakers, channels);
    QM_LOG(debug) << "null-sink args: " << args;
    reply_t reply {loop_};
    reply.value = static_cast<int>(PA_INVALID_INDEX);
    loop_lock_t lock {loop_};
    const auto result = request(
      [&] {
        return pa_context_load_module(context_, "module-null-sink", args.c_str(), &on_index, &reply);
      },
      nullptr);
    if (result != request_e::done) {
      return PA_INVALID_INDEX;
    }
    return static_cast<std::uint32_t>(reply.value);
  }

  void server_t::unload_null_sink(std::uint32_t index) {
    if (index == PA_INVALID_INDEX) {
      return;
    }
    reply_t reply {loop_};
    loop_lock_t lock {loop_};
    const auto result = request(
      [&] {
        return pa_context_unload_module(context_, index, &on_success, &reply);
      },
      nullptr);
    if (result != request_e::done || reply.value != 0) {
      QM_LOG(error) << "Couldn't unload null-sink with index [" << index << "]: " << last_error();
    }
  }

  void server_t::note_sink(const char *name, std::uint32_t owner_module, const char *owner) {
    for (std::size_t i = 0; i < std::size(null_sink_layouts); ++i) {
      if (null_sink_layouts[i].name == name) {
        auto &entry = null_sinks_[i];
        entry.index = owner_module;
        entry.ours = owner != nullptr && std::strcmp(owner, owner_value) == 0;
        entry.present = true;
      }
    }
  }

  std::optional<sink_t> server_t::sink_info() {
    // The list says afresh which null sinks exist and whose they are.
    for (auto &entry : null_sinks_) {
      entry.present = false;
    }
    {
      reply_t reply {loop_};
      reply.value = 0;
      reply.server = this;
      loop_lock_t lock {loop_};
      const auto result = request(
        [&] {
          return pa_context_get_sink_info_list(context_, &on_sink, &reply);
        },
        "Couldn't create card info operation: ");
      if (result == request_e::no_operation) {
        return std::nullopt;
      }
      if (result != request_e::done || reply.value < 0) {
        QM_LOG(error) << "Couldn't get pulseaudio sink info: " << last_error();
        return std::nullopt;
      }
    }

    sink_t sink;
    sink.host = get_default_sink_name();

    int count = 0;
    for (std::size_t i = 0; i < std::size(null_sink_layouts); ++i) {
      auto &entry = null_sinks_[i];
      const auto &layout = null_sink_layouts[i];
      if (entry.present) {
        ++count;
        continue;
      }
      const auto index = load_null_sink(layout.name, identity_speakers, layout.channels);
      if (index == PA_INVALID_INDEX) {
        loop_lock_t lock {loop_};
        QM_LOG(warning) << layout.failure << last_error();
        continue;
      }
      entry.index = index;
      entry.ours = true;
      entry.present = true;
      ++count;
    }

    if (sink.host.empty()) {
      QM_LOG(warning) << "Couldn't find an active default sink. Continuing with virtual audio only.";
    }
    if (count == static_cast<int>(std::size(null_sink_layouts))) {
      sink.null = sink_t::null_t {
        std::string {null_sink_stereo},
        std::string {null_sink_surround51},
        std::string {null_sink_surround71},
      };
    }
    return sink;
  }

  bool server_t::connected() {
    if (!loop_ || !context_ || !started_) {
      return false;
    }
    loop_lock_t lock {loop_};
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  bool server_t::is_sink_available(const std::string &sink) {
    QM_LOG(warning) << "audio_control_t::is_sink_available() unimplemented: " << sink;
    return true;
  }

  std::unique_ptr<mic_t> server_t::microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                              std::uint32_t frame_size, bool, bool) {
    if (channels < 1 || channels > 8) {
      QM_LOG(error) << "pa_simple_new() failed: " << pa_strerror(PA_ERR_INVALID);
      return nullptr;
    }
    for (int i = 0; i < channels; ++i) {
      if (mapping[i] >= std::size(speaker_to_pa_position)) {
        QM_LOG(error) << "pa_simple_new() failed: " << pa_strerror(PA_ERR_INVALID);
        return nullptr;
      }
    }

    std::string sink;
    {
      std::lock_guard lock {sink_name_mutex_};
      sink = sink_name_;
    }
    if (sink.empty()) {
      std::shared_lock config_shared {config::config_lock};
      sink = config::audio.audio_sink;
    }
    if (sink.empty()) {
      sink = get_default_sink_name();
    }
    std::string monitor;
    if (!sink.empty()) {
      monitor = get_monitor_name(sink);
      QM_LOG(info) << "Found default monitor by name: " << monitor;
    }

    pa_sample_spec spec {PA_SAMPLE_FLOAT32LE, sample_rate, static_cast<std::uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init(&map);
    map.channels = static_cast<std::uint8_t>(channels);
    for (int i = 0; i < channels; ++i) {
      map.map[i] = speaker_to_pa_position[mapping[i]];
    }
    pa_buffer_attr attr {};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = frame_size * static_cast<std::uint32_t>(channels) * sizeof(float);

    int error = 0;
    pa_simple *stream = pa_simple_new(nullptr, "marrowby", PA_STREAM_RECORD, monitor.empty() ? nullptr : monitor.c_str(),
                                      "marrowby-record", &spec, &map, &attr, &error);
    if (!stream) {
      QM_LOG(error) << "pa_simple_new() failed: " << pa_strerror(error);
      return nullptr;
    }
    return std::make_unique<mic_attr_t>(stream);
  }

}  // namespace platf::pa

namespace platf {

  std::unique_ptr<audio_control_t> make_pulse_control() {
    auto server = std::make_unique<pa::server_t>();
    if (server->init() != 0) {
      return nullptr;
    }
    return server;
  }

}  // namespace platf
