// The session-helper audio control: the desktop user's sound server reached
// through the session broker's client program.
#include "platform/linux/audio/session_control.h"

#include <gio/gio.h>

#include <array>
#include <optional>
#include <sstream>
#include <utility>

#include "foundation/logging.h"
#include "foundation/utility.h"
#include "platform/linux/audio/audio_control.h"

namespace {

  void unref_subprocess(GSubprocess *p) {
    g_object_unref(p);
  }

  void unref_stream(GInputStream *s) {
    g_object_unref(s);
  }

  void free_error(GError *e) {
    g_error_free(e);
  }

  using subprocess_ptr = util::safe_ptr<GSubprocess, unref_subprocess>;
  using stream_ptr = util::safe_ptr<GInputStream, unref_stream>;
  using error_ptr = util::safe_ptr<GError, free_error>;

  // argv for GLib: the program, then the arguments, then null.
  std::vector<const gchar *> make_argv(const std::string &program, const std::vector<std::string> &arguments) {
    std::vector<const gchar *> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(program.c_str());
    for (const auto &a : arguments) {
      argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    return argv;
  }

}  // namespace

namespace audio {

  session_exec_result_t run_session_exec(const std::string &program, const std::vector<std::string> &arguments) {
    session_exec_result_t result;
    auto argv = make_argv(program, arguments);
    GError *raw = nullptr;
    subprocess_ptr child {g_subprocess_newv(argv.data(),
                                            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE),
                                            &raw)};
    error_ptr start_error {raw};
    if (!child) {
      result.err = start_error ? start_error->message : "unknown error";
      return result;
    }

    raw = nullptr;
    gchar *out = nullptr;
    gchar *err = nullptr;
    const bool collected = g_subprocess_communicate_utf8(child.get(), nullptr, nullptr, &out, &err, &raw);
    error_ptr collect_error {raw};
    if (out) {
      result.out = out;
      g_free(out);
    }
    if (err) {
      result.err = err;
      g_free(err);
    }
    if (!collected) {
      // The child may still run when collecting failed: it must not outlive the run.
      g_subprocess_force_exit(child.get());
      g_subprocess_wait(child.get(), nullptr, nullptr);
      if (!result.err.empty()) {
        result.err += ": ";
      }
      result.err += collect_error ? collect_error->message : "unknown error";
      return result;
    }
    result.ok = g_subprocess_get_successful(child.get());
    return result;
  }

}  // namespace audio

namespace platf {

  std::optional<std::string> format_session_channel_map(const std::uint8_t *mapping, int channels) {
    if (channels < 1 || channels > 8) {
      return std::nullopt;
    }
    std::string text;
    for (int i = 0; i < channels; ++i) {
      if (mapping[i] >= channels) {
        return std::nullopt;
      }
      if (i) {
        text += ',';
      }
      text += std::to_string(mapping[i]);
    }
    return text;
  }

  std::optional<std::uint32_t> parse_module_index(const std::string &text) {
    const auto trimmed = util::trim_whitespace(text);
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (char c : trimmed) {
      if (c < '0' || c > '9') {
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
      if (value > 4294967294ull) {
        return std::nullopt;
      }
    }
    if (digits == 0) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }

  namespace {

    class session_mic_t: public mic_t {
    public:
      session_mic_t(subprocess_ptr child, stream_ptr out):
          child_ {std::move(child)},
          out_ {std::move(out)} {}

      ~session_mic_t() override {
        g_input_stream_close(out_.get(), nullptr, nullptr);
        out_.reset();
        g_subprocess_force_exit(child_.get());
        g_subprocess_wait(child_.get(), nullptr, nullptr);
      }

      session_mic_t(const session_mic_t &) = delete;
      session_mic_t &operator=(const session_mic_t &) = delete;

      capture_status_e sample(std::vector<float> &frame_buffer) override {
        const gsize wanted = frame_buffer.size() * sizeof(float);
        gsize got = 0;
        GError *raw = nullptr;
        const bool read = g_input_stream_read_all(out_.get(), frame_buffer.data(), wanted, &got, nullptr, &raw);
        error_ptr error {raw};
        if (read && got == wanted) {
          return capture_status_e::ok;
        }
        if (error) {
          QM_LOG(error) << "Session audio capture ended: " << error->message;
        } else {
          QM_LOG(error) << "Session audio capture ended";
        }
        return capture_status_e::error;
      }

    private:
      subprocess_ptr child_;
      stream_ptr out_;
    };

    class session_audio_control_t: public audio_control_t {
    public:
      explicit session_audio_control_t(std::string program): program_ {std::move(program)} {}

      ~session_audio_control_t() override {
        for (const auto &index : indices_) {
          if (index) {
            run({"audio-remove-null", std::to_string(*index)});
          }
        }
      }

      session_audio_control_t(const session_audio_control_t &) = delete;
      session_audio_control_t &operator=(const session_audio_control_t &) = delete;

      int set_sink(const std::string &sink) override {
        auto r = run({"audio-set-default", sink});
        if (!r.ok) {
          QM_LOG(error) << "Couldn't set session default sink [" << sink << "]: " << r.err;
          return -1;
        }
        return 0;
      }

      bool is_sink_available(const std::string &sink) override {
        auto r = run({"audio-list-sinks"});
        if (!r.ok) {
          return false;
        }
        std::istringstream lines {r.out};
        for (std::string line; std::getline(lines, line);) {
          const auto first = line.find('\t');
          if (first == std::string::npos) {
            continue;
          }
          const auto second = line.find('\t', first + 1);
          if (second == std::string::npos) {
            continue;
          }
          if (line.compare(first + 1, second - first - 1, sink) == 0) {
            return true;
          }
        }
        return false;
      }

      std::optional<sink_t> sink_info() override {
        auto r = run({"audio-get-default"});
        if (!r.ok) {
          QM_LOG(error) << "Couldn't read session default sink: " << r.err;
          return std::nullopt;
        }
        sink_t sink;
        sink.host = util::trim_whitespace(r.out);
        bool all = true;
        for (std::size_t i = 0; i < std::size(null_sink_layouts); ++i) {
          const auto &layout = null_sink_layouts[i];
          all = ensure_null_sink(std::string {layout.name}, identity_speakers, layout.channels, indices_[i]) && all;
        }
        if (all) {
          sink.null = sink_t::null_t {
            std::string {null_sink_stereo},
            std::string {null_sink_surround51},
            std::string {null_sink_surround71},
          };
        }
        return sink;
      }

      std::unique_ptr<mic_t> microphone(const std::uint8_t *mapping, int channels, std::uint32_t sample_rate,
                                        std::uint32_t frame_size, bool, bool) override {
        auto map = format_session_channel_map(mapping, channels);
        if (!map) {
          QM_LOG(error) << "Refusing invalid session audio channel mapping";
          return nullptr;
        }
        const std::vector<std::string> arguments {
          "audio-capture",
          std::to_string(sample_rate),
          std::to_string(channels),
          std::to_string(frame_size),
          *map,
        };
        auto argv = make_argv(program_, arguments);
        GError *raw = nullptr;
        subprocess_ptr child {g_subprocess_newv(argv.data(),
                                                static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                                                &raw)};
        error_ptr error {raw};
        if (!child) {
          QM_LOG(error) << "Couldn't start session audio capture: " << (error ? error->message : "unknown error");
          return nullptr;
        }
        stream_ptr out {G_INPUT_STREAM(g_object_ref(g_subprocess_get_stdout_pipe(child.get())))};
        return std::make_unique<session_mic_t>(std::move(child), std::move(out));
      }

    private:
      audio::session_exec_result_t run(const std::vector<std::string> &arguments) {
        return audio::run_session_exec(program_, arguments);
      }

      // A null sink that already exists is used but not recorded, so this
      // control never removes a sink it did not make.
      bool ensure_null_sink(const std::string &name, const std::uint8_t *speakers, int channels,
                            std::optional<std::uint32_t> &index) {
        if (is_sink_available(name)) {
          return true;
        }
        auto map = format_session_channel_map(speakers, channels);
        if (!map) {
          QM_LOG(warning) << "Refusing invalid session null-sink channel mapping";
          return false;
        }
        const char *word = channels == 2 ? "stereo" : channels == 6 ? "surround51" : "surround71";
        auto r = run({"audio-create-null", word, *map});
        if (!r.ok) {
          QM_LOG(warning) << "Couldn't create session virtual sink [" << name << "]: " << r.err;
          return false;
        }
        auto parsed = parse_module_index(r.out);
        if (!parsed) {
          return false;
        }
        index = *parsed;
        return true;
      }

      std::string program_;
      std::array<std::optional<std::uint32_t>, 3> indices_;  // null sinks made here: stereo, 5.1, 7.1
    };

  }  // namespace

  std::unique_ptr<audio_control_t> make_session_control(std::string program) {
    return std::make_unique<session_audio_control_t>(std::move(program));
  }

}  // namespace platf
