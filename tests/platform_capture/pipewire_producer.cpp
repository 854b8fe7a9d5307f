// The private PipeWire daemon and the scripted video producer.
#include "pipewire_producer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/process.h"

namespace pipewire_test {

  namespace {

    using namespace std::chrono_literals;

    constexpr uid_t nobody = 65534;

    bool have(const char *program) {
      return std::system((std::string {"command -v "} + program + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Whether WirePlumber has connected: its clients show in the registry.
    struct registry_probe_t {
      bool wireplumber = false;
      bool done = false;
      int seq = 0;
    };

    void probe_global(void *data, std::uint32_t, std::uint32_t, const char *type, std::uint32_t, const spa_dict *props) {
      auto &probe = *static_cast<registry_probe_t *>(data);
      if (std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0 || !props) {
        return;
      }
      const char *name = spa_dict_lookup(props, PW_KEY_APP_NAME);
      if (name && std::strncmp(name, "WirePlumber", 11) == 0) {
        probe.wireplumber = true;
      }
    }

    void probe_done(void *data, std::uint32_t id, int seq) {
      auto &probe = *static_cast<registry_probe_t *>(data);
      if (id == PW_ID_CORE && seq == probe.seq) {
        probe.done = true;
      }
    }

    bool wireplumber_connected() {
      auto *loop = pw_main_loop_new(nullptr);
      auto *context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
      auto *core = pw_context_connect(context, nullptr, 0);
      bool found = false;
      if (core) {
        registry_probe_t probe;
        spa_hook registry_hook {}, core_hook {};
        pw_registry_events registry_events {};
        registry_events.version = PW_VERSION_REGISTRY_EVENTS;
        registry_events.global = probe_global;
        pw_core_events core_events {};
        core_events.version = PW_VERSION_CORE_EVENTS;
        core_events.done = probe_done;
        auto *registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry, &registry_hook, &registry_events, &probe);
        pw_core_add_listener(core, &core_hook, &core_events, &probe);
        probe.seq = pw_core_sync(core, PW_ID_CORE, 0);
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!probe.done && std::chrono::steady_clock::now() < end) {
          pw_loop_iterate(pw_main_loop_get_loop(loop), 100);
        }
        found = probe.wireplumber;
        spa_hook_remove(&registry_hook);
        spa_hook_remove(&core_hook);
        pw_proxy_destroy(reinterpret_cast<pw_proxy *>(registry));
        pw_core_disconnect(core);
      }
      pw_context_destroy(context);
      pw_main_loop_destroy(loop);
      return found;
    }

  }  // namespace

  std::string daemon_script() {
    return "pipewire & i=0; while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; exec wireplumber";
  }

  daemon_t::daemon_t(): dir_ {test_support::make_temp_dir("pipewire")} {
    pw_init(nullptr, nullptr);
    for (const char *program : {"pipewire", "wireplumber", "dbus-run-session"}) {
      if (!have(program)) {
        missing_ = problem_ = std::string {program} + " is not installed";
        return;
      }
    }
    std::vector<std::string> argv {"env", "-i", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + dir_, "PIPEWIRE_RUNTIME_DIR=" + dir_, "HOME=" + dir_};
    if (geteuid() == 0) {
      if (chown(dir_.c_str(), nobody, nobody) != 0) {
        problem_ = "cannot hand the runtime folder to the unprivileged user";
        return;
      }
      for (const char *arg : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"}) {
        argv.emplace_back(arg);
      }
    }
    for (const char *arg : {"dbus-run-session", "--", "sh", "-c"}) {
      argv.emplace_back(arg);
    }
    argv.push_back(daemon_script());
    const std::string log = dir_ + ".log";
    for (auto [name, before] : {std::pair {"PIPEWIRE_RUNTIME_DIR", &runtime_before_}, std::pair {"PIPEWIRE_REMOTE", &remote_before_}}) {
      if (const char *value = std::getenv(name)) {
        *before = value;
      }
    }
    env_set_ = true;
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    // A second try on a loaded machine: the session bus or wireplumber's
    // first connection to it can fail there, and wireplumber then never
    // appears.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pgid_ > 0) {
        kill(-pgid_, SIGKILL);
        int status = 0;
        waitpid(pgid_, &status, 0);
        pgid_ = -1;
        std::error_code ec;
        std::filesystem::remove(dir_ + "/pipewire-0", ec);
        std::filesystem::remove(dir_ + "/pipewire-0.lock", ec);
      }
      const pid_t pid = test_support::spawn_logged(argv, log, {.own_group = true});
      if (pid < 0) {
        problem_ = "fork failed";
        return;
      }
      pgid_ = pid;
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(dir_ + "/pipewire-0") && wireplumber_connected()) {
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    problem_ = "pipewire and wireplumber did not come up within 30 s, twice: " + test_support::slurp(log);
  }

  daemon_t::~daemon_t() {
    if (pgid_ > 0) {
      kill(-pgid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + 5s;
      int status = 0;
      while (waitpid(pgid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      kill(-pgid_, SIGKILL);
      waitpid(pgid_, &status, WNOHANG);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::remove(dir_ + ".log", ec);
    if (!env_set_) {
      return;
    }
    for (auto [name, before] : {std::pair {"PIPEWIRE_RUNTIME_DIR", &runtime_before_}, std::pair {"PIPEWIRE_REMOTE", &remote_before_}}) {
      if (*before) {
        setenv(name, (*before)->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

  namespace {

    struct negotiation_probe_t {
      bool negotiated = false;
    };

    void probe_param(void *data, std::uint32_t id, const spa_pod *param) {
      if (id == SPA_PARAM_Format && param) {
        static_cast<negotiation_probe_t *>(data)->negotiated = true;
      }
    }

  }  // namespace

  std::optional<std::chrono::milliseconds> consumer_negotiates(std::uint32_t node, std::chrono::seconds bound) {
    const auto start = std::chrono::steady_clock::now();
    pw_init(nullptr, nullptr);
    auto *loop = pw_main_loop_new(nullptr);
    auto *context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
    auto *core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    std::optional<std::chrono::milliseconds> took;
    if (core) {
      negotiation_probe_t probe;
      pw_stream_events events {};
      events.version = PW_VERSION_STREAM_EVENTS;
      events.param_changed = probe_param;
      auto *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
      auto *stream = pw_stream_new(core, "quillmere test consumer", props);
      spa_hook hook {};
      pw_stream_add_listener(stream, &hook, &events, &probe);
      // Raw video of any format and size.
      std::uint8_t storage[256];
      spa_pod_builder b {};
      spa_pod_builder_init(&b, storage, sizeof(storage));
      const spa_pod *params[] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                                                                                         SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw)))};
      pw_stream_connect(stream, PW_DIRECTION_INPUT, node, static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
      const auto end = start + bound;
      while (!probe.negotiated && std::chrono::steady_clock::now() < end) {
        pw_loop_iterate(pw_main_loop_get_loop(loop), 50);
      }
      if (probe.negotiated) {
        took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      pw_stream_disconnect(stream);
      spa_hook_remove(&hook);
      pw_stream_destroy(stream);
      pw_core_disconnect(core);
    }
    if (context) {
      pw_context_destroy(context);
    }
    pw_main_loop_destroy(loop);
    return took;
  }

  std::uint32_t pattern_pixel(std::uint32_t frame, std::int32_t x, std::int32_t y) {
    const auto b = static_cast<std::uint32_t>(x * 7 + frame) & 0xff;
    const auto g = static_cast<std::uint32_t>(y * 5 + frame * 3) & 0xff;
    const auto r = static_cast<std::uint32_t>(x + y + frame * 11) & 0xff;
    return b | g << 8 | r << 16;
  }

  struct producer_t::impl_t {
    producer_spec_t spec;
    pw_thread_loop *loop = nullptr;
    pw_context *context = nullptr;
    pw_core *core = nullptr;
    pw_stream *stream = nullptr;
    spa_hook listener {};

    std::mutex mutex;
    std::condition_variable cv;
    std::uint32_t node = PW_ID_ANY;
    bool streaming = false;
    std::int32_t width = 0;  // negotiated
    std::int32_t height = 0;
    chunk_e pending = chunk_e::pattern;
    int processed = 0;  // process events that filled a buffer
    std::uint32_t frames = 0;

    struct mapping_t {
      void *data;
      std::size_t size;
      int fd;
    };

    std::map<pw_buffer *, mapping_t> mappings;

    static constexpr std::uint64_t linear_modifier = 0;

    spa_data_type data_type() const { return spec.dmabuf ? SPA_DATA_DmaBuf : SPA_DATA_MemFd; }

    std::vector<const spa_pod *> format_params(spa_pod_builder &b) {
      const spa_rectangle size {static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
      const spa_fraction variable {0, 1};
      spa_pod_frame f {};
      spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
                          SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), 0);
      if (spec.max_framerate_num > 0) {
        const spa_fraction most {spec.max_framerate_num, 1};
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_Fraction(&most), 0);
      }
      if (spec.dmabuf) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY);
        spa_pod_builder_long(&b, static_cast<std::int64_t>(linear_modifier));
      }
      return {static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &f))};
    }

    static void on_state(void *data, pw_stream_state, pw_stream_state state, const char *) {
      auto &self = *static_cast<impl_t *>(data);
      {
        std::lock_guard lock {self.mutex};
        self.streaming = state == PW_STREAM_STATE_STREAMING;
        if (self.stream) {
          self.node = pw_stream_get_node_id(self.stream);
        }
      }
      self.cv.notify_all();
    }

    static void on_param(void *data, std::uint32_t id, const spa_pod *param) {
      auto &self = *static_cast<impl_t *>(data);
      if (id != SPA_PARAM_Format || !param) {
        return;
      }
      spa_video_info_raw info {};
      if (spa_format_video_raw_parse(param, &info) < 0) {
        return;
      }
      {
        std::lock_guard lock {self.mutex};
        self.width = static_cast<std::int32_t>(info.size.width);
        self.height = static_cast<std::int32_t>(info.size.height);
      }
      const int stride = self.width * 4;
      std::uint8_t storage[1024];
      spa_pod_builder b {};
      spa_pod_builder_init(&b, storage, sizeof(storage));
      const spa_pod *params[2];
      params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
                                                                          SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self.height),
                                                                          SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << self.data_type())));
      params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                                                          SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
      pw_stream_update_params(self.stream, params, 2);
    }

    static void on_add_buffer(void *data, pw_buffer *buffer) {
      auto &self = *static_cast<impl_t *>(data);
      auto &d = buffer->buffer->datas[0];
      const std::size_t size = static_cast<std::size_t>(self.width) * 4 * static_cast<std::size_t>(self.height);
      const int fd = memfd_create("pipewire-test-frame", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        return;
      }
      void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      d.type = self.data_type();
      d.flags = SPA_DATA_FLAG_READWRITE;
      d.fd = fd;
      d.mapoffset = 0;
      d.maxsize = static_cast<std::uint32_t>(size);
      d.data = mapped;
      self.mappings[buffer] = {mapped, size, fd};
    }

    static void on_remove_buffer(void *data, pw_buffer *buffer) {
      auto &self = *static_cast<impl_t *>(data);
      auto it = self.mappings.find(buffer);
      if (it != self.mappings.end()) {
        munmap(it->second.data, it->second.size);
        close(it->second.fd);
        self.mappings.erase(it);
      }
    }

    static void on_process(void *data) {
      auto &self = *static_cast<impl_t *>(data);
      pw_buffer *buffer = pw_stream_dequeue_buffer(self.stream);
      if (!buffer) {
        return;
      }
      auto &d = buffer->buffer->datas[0];
      const std::int32_t stride = self.width * 4;
      chunk_e kind;
      {
        std::lock_guard lock {self.mutex};
        kind = self.pending;
      }
      const std::uint32_t frame = kind == chunk_e::pattern ? self.frames + 1 : self.frames;
      auto *rows = static_cast<std::uint8_t *>(d.data);
      for (std::int32_t y = 0; rows && y < self.height; ++y) {
        auto *row = reinterpret_cast<std::uint32_t *>(rows + static_cast<std::size_t>(y) * stride);
        for (std::int32_t x = 0; x < self.width; ++x) {
          row[x] = pattern_pixel(frame, x, y);
        }
      }
      d.chunk->offset = 0;
      d.chunk->stride = kind == chunk_e::short_stride ? stride - 4 : stride;
      d.chunk->size = kind == chunk_e::empty ? 0 : static_cast<std::uint32_t>(stride * self.height);
      d.chunk->flags = kind == chunk_e::corrupted ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
      pw_stream_queue_buffer(self.stream, buffer);
      {
        std::lock_guard lock {self.mutex};
        if (kind == chunk_e::pattern) {
          ++self.frames;
        }
        ++self.processed;
      }
      self.cv.notify_all();
    }
  };

  namespace {
    const pw_stream_events producer_events = [] {
      pw_stream_events e {};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = producer_t::impl_t::on_state;
      e.param_changed = producer_t::impl_t::on_param;
      e.add_buffer = producer_t::impl_t::on_add_buffer;
      e.remove_buffer = producer_t::impl_t::on_remove_buffer;
      e.process = producer_t::impl_t::on_process;
      return e;
    }();
  }  // namespace

  producer_t::producer_t(producer_spec_t spec): impl_ {std::make_unique<impl_t>()} {
    auto &s = *impl_;
    s.spec = spec;
    s.loop = pw_thread_loop_new("test producer", nullptr);
    pw_thread_loop_start(s.loop);
    pw_thread_loop_lock(s.loop);
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
    s.core = s.context ? pw_context_connect(s.context, nullptr, 0) : nullptr;
    if (s.core) {
      auto *props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, "quillmere-test-producer", nullptr);
      s.stream = pw_stream_new(s.core, "quillmere test producer", props);
      pw_stream_add_listener(s.stream, &s.listener, &producer_events, &s);
      std::uint8_t storage[1024];
      spa_pod_builder b {};
      spa_pod_builder_init(&b, storage, sizeof(storage));
      auto params = s.format_params(b);
      pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS), params.data(),
                        static_cast<std::uint32_t>(params.size()));
    }
    pw_thread_loop_unlock(s.loop);
  }

  producer_t::~producer_t() {
    auto &s = *impl_;
    pw_thread_loop_lock(s.loop);
    if (s.stream) {
      pw_stream_disconnect(s.stream);
      spa_hook_remove(&s.listener);
      pw_stream_destroy(s.stream);
    }
    if (s.core) {
      pw_core_disconnect(s.core);
    }
    if (s.context) {
      pw_context_destroy(s.context);
    }
    pw_thread_loop_unlock(s.loop);
    pw_thread_loop_stop(s.loop);
    pw_thread_loop_destroy(s.loop);
  }

  std::uint32_t producer_t::node_id() {
    auto &s = *impl_;
    std::unique_lock lock {s.mutex};
    s.cv.wait_for(lock, 10s, [&] { return s.node != PW_ID_ANY; });
    return s.node;
  }

  bool producer_t::wait_streaming() {
    auto &s = *impl_;
    std::unique_lock lock {s.mutex};
    return s.cv.wait_for(lock, 20s, [&] { return s.streaming; });
  }

  bool producer_t::push(chunk_e kind) {
    auto &s = *impl_;
    int before;
    {
      std::lock_guard lock {s.mutex};
      s.pending = kind;
      before = s.processed;
    }
    pw_thread_loop_lock(s.loop);
    pw_stream_trigger_process(s.stream);
    pw_thread_loop_unlock(s.loop);
    std::unique_lock lock {s.mutex};
    return s.cv.wait_for(lock, 10s, [&] { return s.processed > before; });
  }

  void producer_t::renegotiate(std::int32_t width, std::int32_t height) {
    auto &s = *impl_;
    pw_thread_loop_lock(s.loop);
    s.spec.width = width;
    s.spec.height = height;
    std::uint8_t storage[1024];
    spa_pod_builder b {};
    spa_pod_builder_init(&b, storage, sizeof(storage));
    auto params = s.format_params(b);
    pw_stream_update_params(s.stream, params.data(), static_cast<std::uint32_t>(params.size()));
    pw_thread_loop_unlock(s.loop);
  }

  void producer_t::pause() {
    auto &s = *impl_;
    pw_thread_loop_lock(s.loop);
    pw_stream_set_active(s.stream, false);
    pw_thread_loop_unlock(s.loop);
  }

  std::uint32_t producer_t::frames_sent() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->frames;
  }

}  // namespace pipewire_test
