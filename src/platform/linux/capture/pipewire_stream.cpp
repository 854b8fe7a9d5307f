// The PipeWire capture stream: offers, negotiation and the buffer hand-off.
#include "platform/linux/capture/pipewire_stream.h"

#include <unistd.h>

#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/param.h>
#include <spa/param/video/raw-utils.h>
#include <spa/pod/builder.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "foundation/logging.h"

namespace pipewire {

  namespace {

    void init_library_once() {
      static std::once_flag once;
      std::call_once(once, [] { pw_init(nullptr, nullptr); });
    }

    const pw_core_events core_events = [] {
      pw_core_events e {};
      e.version = PW_VERSION_CORE_EVENTS;
      e.info = pipewire_t::on_core_info;
      e.error = pipewire_t::on_core_error;
      return e;
    }();

    const pw_stream_events stream_events = [] {
      pw_stream_events e {};
      e.version = 2;
      e.state_changed = pipewire_t::on_stream_state_changed;
      e.param_changed = pipewire_t::on_stream_param_changed;
      e.process = pipewire_t::on_stream_process;
      return e;
    }();

    bool row_offered(std::uint32_t spa_format, const negotiation_switches_t &s) {
      if (s.sdr_only) {
        return !s.hdr_only && (spa_format == spa_format_bgrx || spa_format == spa_format_bgra);
      }
      return !s.hdr_only || spa_format == spa_format_xbgr_210le;
    }

    bool dmabuf_offered(const stream_request_t &r) {
      if (r.format_count == 0 || !r.formats) {
        return false;
      }
      return r.mem_type == platf::mem_type_e::vaapi || r.mem_type == platf::mem_type_e::vulkan || (r.mem_type == platf::mem_type_e::cuda && r.nvidia_egl);
    }

    const spa_pod *build_one(spa_pod_builder &b, std::uint32_t spa_format, const std::vector<std::uint64_t> *modifiers, const stream_request_t &r, const negotiation_switches_t &s) {
      spa_pod_frame object {};
      spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), 0);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_format, SPA_POD_Id(spa_format), 0);
      const spa_rectangle wanted {static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)};
      const spa_rectangle smallest {1, 1};
      const spa_rectangle largest {8192, 4096};
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&wanted, &smallest, &largest), 0);
      const spa_fraction variable {0, 1};
      spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), 0);
      if (s.max_framerate) {
        const spa_fraction most {INT32_MAX, 1};
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&variable, &variable, &most), 0);
      }
      if (spa_format == spa_format_xbgr_210le) {
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_colorPrimaries, SPA_POD_Id(7), 0);
        spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_transferFunction, SPA_POD_Id(14), 0);
        if (s.hdr_only) {
          spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_colorMatrix, SPA_POD_Id(1), 0);
          spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_colorRange, SPA_POD_Id(1), 0);
        }
      }
      if (s.requested_size) {
        spa_pod_builder_add(&b, requested_size_key, SPA_POD_Rectangle(&wanted), 0);
      }
      if (modifiers && !modifiers->empty()) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_modifier, SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        spa_pod_frame choice {};
        spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
        spa_pod_builder_long(&b, static_cast<std::int64_t>(modifiers->front()));
        for (const auto modifier : *modifiers) {
          spa_pod_builder_long(&b, static_cast<std::int64_t>(modifier));
        }
        spa_pod_builder_pop(&b, &choice);
      }
      return static_cast<const spa_pod *>(spa_pod_builder_pop(&b, &object));
    }

    const char *state_name(pw_stream_state state) {
      return pw_stream_state_as_string(state);
    }

  }  // namespace

  std::uint32_t drm_fourcc_for(std::uint32_t spa_format) {
    for (const auto &row : drm_spa_format_table) {
      if (row.spa_format == spa_format) {
        return row.drm_fourcc;
      }
    }
    return 0;
  }

  std::vector<const spa_pod *> build_format_params(spa_pod_builder &b, const stream_request_t &r, const negotiation_switches_t &s, bool &missing) {
    std::vector<const spa_pod *> params;
    missing = false;
    auto add = [&](const spa_pod *pod) {
      if (params.size() >= max_dmabuf_formats) {
        missing = true;
        return;
      }
      if (!pod) {
        missing = true;
      }
      params.push_back(pod);
    };
    if (dmabuf_offered(r)) {
      for (std::size_t i = 0; i < r.format_count && i < max_dmabuf_formats; ++i) {
        if (row_offered(r.formats[i].format, s)) {
          add(build_one(b, r.formats[i].format, &r.formats[i].modifiers, r, s));
        }
      }
    }
    for (const auto &row : drm_spa_format_table) {
      if (row_offered(row.spa_format, s)) {
        add(build_one(b, row.spa_format, nullptr, r, s));
      }
    }
    // A pod that ran past the buffer's end cannot be told from its pointer
    // alone: the builder's overflow count says so.
    if (b.state.offset > b.size) {
      missing = true;
    }
    return params;
  }

  pipewire_t::pipewire_t() {
    init_library_once();
    loop = pw_thread_loop_new("Pipewire thread", nullptr);
    if (loop) {
      QM_LOG(debug) << "[pipewire] Start PW thread loop";
      if (pw_thread_loop_start(loop) != 0) {
        pw_thread_loop_destroy(loop);
        loop = nullptr;
      }
    }
  }

  pipewire_t::~pipewire_t() {
    try {
      teardown();
    } catch (const std::exception &e) {
      QM_LOG(error) << "[pipewire] Standard exception caught in ~pipewire_t: " << e.what();
    } catch (...) {
      QM_LOG(error) << "[pipewire] Unknown exception caught in ~pipewire_t";
    }
  }

  void pipewire_t::teardown() {
    if (loop) {
      QM_LOG(debug) << "[pipewire] Destroying pipewire_t";
    }
    QM_LOG(debug) << "[pipewire] Cleaning up stream";
    if (loop && stream) {
      loop_lock_t lock {loop};
      QM_LOG(debug) << "[pipewire] Stop fill_img";
      {
        std::lock_guard frame {frame_mutex};
        frame_ready = false;
        held_buffer = nullptr;
        front_fresh = false;
      }
      QM_LOG(debug) << "[pipewire] Disconnect stream";
      pw_stream_disconnect(stream);
      QM_LOG(debug) << "[pipewire] Destroy stream";
      spa_hook_remove(&stream_listener);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (loop) {
      loop_lock_t lock {loop};
      if (core) {
        QM_LOG(debug) << "[pipewire] Disconnect PW core";
        spa_hook_remove(&core_listener);
        pw_core_disconnect(core);
        core = nullptr;
      }
      if (context) {
        QM_LOG(debug) << "[pipewire] Destroy PW context";
        pw_context_destroy(context);
        context = nullptr;
      }
    }
    if (fd >= 0) {
      QM_LOG(debug) << "[pipewire] Close pipewire_fd";
      ::close(fd);
      fd = -1;
    }
    if (loop) {
      QM_LOG(debug) << "[pipewire] Stop PW thread loop";
      pw_thread_loop_stop(loop);
      QM_LOG(debug) << "[pipewire] Destroy PW thread loop";
      pw_thread_loop_destroy(loop);
      loop = nullptr;
    }
  }

  int pipewire_t::connect_core() {
    loop_lock_t lock {loop};
    QM_LOG(debug) << "[pipewire] Setup PW context";
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    if (!context) {
      QM_LOG(debug) << "[pipewire] Failed to setup PW context. Error: " << errno << "(" << std::strerror(errno) << ")";
      return -1;
    }
    QM_LOG(debug) << "[pipewire] Connect PW context to fd";
    if (fd >= 0) {
      // The core owns the descriptor from here on, whether it connects or not.
      const int given = std::exchange(fd, -1);
      core = pw_context_connect_fd(context, given, nullptr, 0);
    } else {
      core = pw_context_connect(context, nullptr, 0);
    }
    if (!core) {
      QM_LOG(debug) << "[pipewire] Failed to connect to PW core. Error: " << errno << "(" << std::strerror(errno) << ")";
      return -1;
    }
    pw_core_add_listener(core, &core_listener, &core_events, this);
    return 0;
  }

  int pipewire_t::ensure_stream(const stream_request_t &request) {
    loop_lock_t lock {loop};
    if (stream) {
      return 0;
    }
    if (!core) {
      QM_LOG(debug) << "[pipewire] PW core not available. Cannot ensure stream.";
      return -1;
    }
    auto *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    if ((object_serial & 0xffffffffu) != 0xffffffffu) {
      QM_LOG(debug) << "[pipewire] Set PW stream target object to serial: " << object_serial;
      pw_properties_setf(props, PW_KEY_TARGET_OBJECT, "%lu", static_cast<unsigned long>(object_serial));
      node_id = PW_ID_ANY;
    }
    QM_LOG(debug) << "[pipewire] Create PW stream";
    stream = pw_stream_new(core, "Veltra Video Capture", props);
    if (!stream) {
      return -1;
    }
    pw_stream_add_listener(stream, &stream_listener, &stream_events, this);

    std::vector<std::uint8_t> storage(format_buffer_size);
    spa_pod_builder builder {};
    spa_pod_builder_init(&builder, storage.data(), static_cast<std::uint32_t>(storage.size()));
    bool missing = false;
    auto params = build_format_params(builder, request, switches, missing);
    QM_LOG(debug) << "[pipewire] Connect PW stream - fd: " << fd << " node: " << node_id << " object serial: " << object_serial;
    if (!params.empty() && !missing) {
      const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
      if (pw_stream_connect(stream, PW_DIRECTION_INPUT, node_id, flags, params.data(), static_cast<std::uint32_t>(params.size())) >= 0) {
        return 0;
      }
    }
    // A stream left behind unconnected would make every later call report
    // success without frames; dropping it lets the next call try again.
    spa_hook_remove(&stream_listener);
    pw_stream_destroy(stream);
    stream = nullptr;
    return -1;
  }

  void pipewire_t::on_core_info(void *, const pw_core_info *info) {
    QM_LOG(info) << "[pipewire] Connected to pipewire version " << (info && info->version ? info->version : "");
  }

  void pipewire_t::on_core_error(void *, std::uint32_t id, int seq, int, const char *message) {
    QM_LOG(info) << "[pipewire] Pipewire Error, id:" << id << " seq:" << seq << " message: " << (message ? message : "");
  }

  void pipewire_t::on_stream_state_changed(void *data, pw_stream_state old_state, pw_stream_state new_state, const char *error) {
    auto &self = *static_cast<pipewire_t *>(data);
    QM_LOG(debug) << "[pipewire] PipeWire stream state: " << state_name(old_state) << " -> " << state_name(new_state);
    auto &shared = *self.shared;
    switch (new_state) {
      case PW_STREAM_STATE_UNCONNECTED:
        shared.stream_changed.exchange(true);
        self.wake_all();
        break;
      case PW_STREAM_STATE_PAUSED:
        if (old_state == PW_STREAM_STATE_STREAMING && !shared.ignore_pause.load()) {
          {
            std::lock_guard frame {self.frame_mutex};
            self.frame_ready = false;
            self.held_buffer = nullptr;  // the stream takes its buffers back on pause
            self.front_fresh = false;
            shared.stream_changed.exchange(true);
            shared.old_state = PW_STREAM_STATE_STREAMING;
            shared.new_state = PW_STREAM_STATE_PAUSED;
            shared.error_message.clear();
          }
          self.wake_all();
        }
        break;
      case PW_STREAM_STATE_ERROR:
        {
          std::lock_guard frame {self.frame_mutex};
          shared.old_state = old_state;
          shared.new_state = -1;
          shared.error_message = error && *error ? error : "PipeWire stream error";
        }
        shared.stream_changed.exchange(true);
        self.wake_all();
        break;
      default:
        break;
    }
  }

  void pipewire_t::on_stream_param_changed(void *data, std::uint32_t id, const spa_pod *param) {
    auto &self = *static_cast<pipewire_t *>(data);
    {
      std::lock_guard frame {self.frame_mutex};
      self.held_buffer = nullptr;
      self.front_fresh = false;  // a frame of the old format
    }
    if (id != SPA_PARAM_Format || !param) {
      return;
    }
    std::uint32_t media_type = 0;
    std::uint32_t media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info {};
    if (spa_format_video_raw_parse(param, &info) < 0) {
      return;
    }
    self.format = info;
    QM_LOG(info) << "[pipewire] Video format: " << info.format;
    QM_LOG(info) << "[pipewire] Size: " << info.size.width << "x" << info.size.height;
    QM_LOG(info) << "[pipewire] Color primaries: " << info.color_primaries;
    QM_LOG(info) << "[pipewire] Transfer function: " << info.transfer_function;
    if (info.max_framerate.num == 0 && info.max_framerate.denom == 1) {
      QM_LOG(info) << "[pipewire] Framerate (from compositor): 0/1 (variable rate capture)";
    } else {
      QM_LOG(info) << "[pipewire] Framerate (from compositor): " << info.framerate.num << "/" << info.framerate.denom;
      QM_LOG(info) << "[pipewire] Framerate (from compositor, max): " << info.max_framerate.num << "/" << info.max_framerate.denom;
    }

    auto &shared = *self.shared;
    shared.format.exchange(info.format);
    shared.color_range.exchange(info.color_range);
    shared.color_matrix.exchange(info.color_matrix);
    const auto w = static_cast<std::int32_t>(info.size.width);
    const auto h = static_cast<std::int32_t>(info.size.height);
    if (shared.width.load() != w || shared.height.load() != h) {
      shared.width.exchange(w);
      shared.height.exchange(h);
    }
    const auto primaries = static_cast<std::int32_t>(info.color_primaries);
    const auto transfer = static_cast<std::int32_t>(info.transfer_function);
    if (shared.color_primaries.load() != primaries || shared.transfer_function.load() != transfer) {
      shared.color_primaries.exchange(primaries);
      shared.transfer_function.exchange(transfer);
    }
    self.drm_fourcc = drm_fourcc_for(info.format);

    const bool has_modifier = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier) != nullptr;
    self.dmabuf = has_modifier && self.drm_fourcc != 0;
    std::int32_t mask;
    if (self.dmabuf) {
      QM_LOG(info) << "[pipewire] using DMA-BUF buffers";
      mask = 1 << SPA_DATA_DmaBuf;
    } else {
      QM_LOG(info) << "[pipewire] using memory buffers";
      mask = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd);
    }

    std::uint8_t storage[1024];
    spa_pod_builder b {};
    spa_pod_builder_init(&b, storage, sizeof(storage));
    const spa_pod *params[3];
    params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType, SPA_POD_Int(mask)));
    params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(static_cast<int>(sizeof(spa_meta_region) * 16), static_cast<int>(sizeof(spa_meta_region)), static_cast<int>(sizeof(spa_meta_region) * 16))));
    if (self.stream) {
      pw_stream_update_params(self.stream, params, 3);
    }
  }

  void pipewire_t::on_stream_process(void *data) {
    auto &self = *static_cast<pipewire_t *>(data);
    self.take_buffers([&] { return pw_stream_dequeue_buffer(self.stream); }, [&](pw_buffer *b) { pw_stream_queue_buffer(self.stream, b); });
  }

  void pipewire_t::take_buffers(const std::function<pw_buffer *()> &dequeue, const std::function<void(pw_buffer *)> &requeue) {
    pw_buffer *newest = nullptr;
    while (auto *b = dequeue()) {
      if (newest) {
        requeue(newest);
      }
      newest = b;
    }
    if (!newest) {
      return;
    }
    auto *buf = newest->buffer;
    if (!buf || buf->n_datas < 1 || !buf->datas[0].chunk || buf->datas[0].chunk->size == 0 || (buf->datas[0].chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
      requeue(newest);
      return;
    }
    const auto &plane = buf->datas[0];
    const bool memory = plane.type != SPA_DATA_DmaBuf;
    std::int64_t stride = 0;
    if (memory) {
      const auto &chunk = *plane.chunk;
      const std::int64_t height = shared ? shared->height.load() : 0;
      const std::int64_t width = shared ? shared->width.load() : 0;
      const bool fits = plane.data && chunk.offset <= plane.maxsize && plane.maxsize - chunk.offset >= chunk.size;
      // A stride below a row of pixels would make the converter read past the copy.
      const bool sane_stride = chunk.stride > 0 && chunk.stride >= width * 4;
      if (!fits || !sane_stride || static_cast<std::int64_t>(chunk.size) < chunk.stride * height) {
        requeue(newest);
        return;
      }
      // Copied here, on the loop's own thread, into the vector no one else
      // touches; the capture later takes it by a swap, so it never holds the
      // loop lock for a copy. Grown only.
      if (back_buffer.size() < chunk.size) {
        back_buffer.resize(chunk.size);
      }
      std::memcpy(back_buffer.data(), static_cast<const std::uint8_t *>(plane.data) + chunk.offset, chunk.size);
      stride = chunk.stride;
    }
    pw_buffer *previous;
    {
      std::lock_guard frame {frame_mutex};
      previous = std::exchange(held_buffer, newest);
      if (memory) {
        std::swap(front_buffer, back_buffer);
        front_stride = stride;
      }
      front_fresh = memory;
      frame_ready = true;
    }
    if (previous && previous != newest) {
      requeue(previous);
    }
    frame_cv.notify_one();
  }

  std::int64_t pipewire_t::take_memory_frame(std::vector<std::uint8_t> &pixels) {
    if (!front_fresh) {
      return 0;
    }
    front_fresh = false;
    std::swap(pixels, front_buffer);
    return front_stride;
  }

}  // namespace pipewire
