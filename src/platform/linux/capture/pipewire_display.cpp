// The PipeWire display base: init, negotiation wait, capture loop, images.
#include "platform/linux/capture/pipewire_display.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>

#include "foundation/logging.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/capture/gl_cuda.h"
#include "platform/linux/capture/vaapi.h"
#include "platform/linux/capture/vulkan_device.h"
#include "platform/linux/capture/wayland.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/graphics/egl.h"

namespace pipewire {

  namespace {

    using clock = std::chrono::steady_clock;

    void sleep_until(clock::time_point when) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
      timespec target {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
      }
    }

    // EGL types and entry points of the DMA-BUF format query.
    using egl_display_p = void *;
    using query_string_fn = const char *(*) (egl_display_p, std::int32_t);
    using get_proc_fn = void *(*) (const char *);
    using query_formats_fn = unsigned (*)(egl_display_p, std::int32_t, std::int32_t *, std::int32_t *);
    using query_modifiers_fn = unsigned (*)(egl_display_p, std::int32_t, std::int32_t, std::uint64_t *, unsigned *, std::int32_t *);
    constexpr std::int32_t egl_vendor = 0x3053;

  }  // namespace

  std::chrono::nanoseconds frame_interval(int framerate, int framerate_x100) {
    if (framerate_x100 < 1) {
      QM_LOG(info) << "[pipewire] Requested frame rate [" << framerate << "fps]";
      return std::chrono::nanoseconds {framerate > 0 ? 1'000'000'000LL / framerate : 0};
    }
    const auto [num, den] = video::framerate_to_rational(framerate_x100);
    QM_LOG(info) << "[pipewire] Requested frame rate [" << num << "/" << den << ", approx. " << static_cast<double>(num) / den << " fps]";
    return std::chrono::nanoseconds {static_cast<std::int64_t>(den) * 1'000'000'000LL / num};
  }

  std::vector<output_t> read_outputs(wl_display *display) {
    std::vector<output_t> outputs;
    if (!display) {
      return outputs;
    }
    wl::registry_state_t registry;
    registry.listen(display);
    if (!wl::bounded_roundtrip(display, "pipewire", {})) {
      return outputs;
    }
    if (!registry.output_manager) {
      return outputs;  // positions and logical sizes come with xdg-output
    }
    registry.listen_to_monitors();
    if (!wl::bounded_roundtrip(display, "pipewire", {})) {
      return outputs;
    }
    for (const auto &monitor : registry.monitors) {
      const auto &v = monitor->viewport;
      outputs.push_back({monitor->name, v.offset_x, v.offset_y, v.width, v.height, v.logical_width, v.logical_height});
    }
    return outputs;
  }

  void complete_geometry_from(platf::display_t &d, const std::vector<output_t> &outputs) {
    auto positive = [](std::int32_t a, std::int32_t b) {
      return a > 0 && b > 0;
    };
    if (positive(d.logical_width, d.logical_height) && positive(d.env_width, d.env_height) && positive(d.env_logical_width, d.env_logical_height)) {
      return;
    }
    for (const auto &o : outputs) {
      QM_LOG(debug) << "[pipewire] Found output: '" << o.name << "' offset: " << o.x << "x" << o.y << " resolution: " << o.width << "x" << o.height << " logical resolution: " << o.logical_width << "x" << o.logical_height;
    }
    std::int32_t max_w = 0, max_h = 0, max_lw = 0, max_lh = 0;
    for (const auto &o : outputs) {
      if (!positive(d.logical_width, d.logical_height) && o.x == d.offset_x && o.y == d.offset_y &&
          ((d.width == o.width && d.height == o.height) || (d.width == o.logical_width && d.height == o.logical_height))) {
        d.logical_width = o.logical_width;
        d.logical_height = o.logical_height;
        QM_LOG(debug) << "[pipewire] Set logical resolution: " << d.logical_width << "x" << d.logical_height;
      }
      max_w = std::max(max_w, o.x + o.width);
      max_h = std::max(max_h, o.y + o.height);
      max_lw = std::max(max_lw, o.x + o.logical_width);
      max_lh = std::max(max_lh, o.y + o.logical_height);
    }
    if (!positive(d.env_width, d.env_height)) {
      d.env_width = max_w;
      d.env_height = max_h;
      QM_LOG(debug) << "[pipewire] Set desktop resolution: " << d.env_width << "x" << d.env_height;
    }
    if (!positive(d.env_logical_width, d.env_logical_height)) {
      d.env_logical_width = max_lw;
      d.env_logical_height = max_lh;
      QM_LOG(debug) << "[pipewire] Set desktop logical resolution: " << d.env_logical_width << "x" << d.env_logical_height;
    }
  }

  egl_formats_t query_egl_formats(wl_display *display) {
    egl_formats_t result;
    {
      std::lock_guard lock {egl::display_mutex};
      if (!egl::load_entry_points()) {
        return result;
      }
    }
    // A machine without a usable EGL display still captures from memory.
    auto egl_display = egl::make_display(display, egl::platform_e::wayland);
    if (!egl_display) {
      return result;
    }
    void *library = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      return result;
    }
    auto query_string = reinterpret_cast<query_string_fn>(dlsym(library, "eglQueryString"));
    auto get_proc = reinterpret_cast<get_proc_fn>(dlsym(library, "eglGetProcAddress"));
    const char *vendor = query_string ? query_string(egl_display.get(), egl_vendor) : nullptr;
    if (vendor && std::string_view {vendor}.find("NVIDIA") != std::string_view::npos) {
      result.nvidia = true;
      QM_LOG(info) << "[pipewire] NVIDIA Wayland EGL device detected - DMA-BUF will be enabled for CUDA";
    } else {
      QM_LOG(info) << "[pipewire] Non-NVIDIA Wayland EGL device detected - CUDA will use memory buffers";
    }
    auto query_formats = get_proc ? reinterpret_cast<query_formats_fn>(get_proc("eglQueryDmaBufFormatsEXT")) : nullptr;
    auto query_modifiers = get_proc ? reinterpret_cast<query_modifiers_fn>(get_proc("eglQueryDmaBufModifiersEXT")) : nullptr;
    if (query_formats && query_modifiers) {
      std::int32_t count = 0;
      std::vector<std::int32_t> formats(max_dmabuf_formats);
      if (query_formats(egl_display.get(), static_cast<std::int32_t>(max_dmabuf_formats), formats.data(), &count) && count > 0) {
        if (count > static_cast<std::int32_t>(max_dmabuf_formats)) {
          QM_LOG(warning) << "[pipewire] Some DMA-BUF formats are being ignored";
          count = static_cast<std::int32_t>(max_dmabuf_formats);
        }
        formats.resize(static_cast<std::size_t>(count));
        for (const auto &row : drm_spa_format_table) {
          if (std::find(formats.begin(), formats.end(), static_cast<std::int32_t>(row.drm_fourcc)) == formats.end() || result.formats.size() >= max_dmabuf_formats) {
            continue;
          }
          std::vector<std::uint64_t> modifiers(max_dmabuf_formats);
          std::int32_t modifier_count = 0;
          if (!query_modifiers(egl_display.get(), static_cast<std::int32_t>(row.drm_fourcc), static_cast<std::int32_t>(max_dmabuf_formats), modifiers.data(), nullptr, &modifier_count)) {
            continue;
          }
          if (modifier_count > static_cast<std::int32_t>(max_dmabuf_formats)) {
            QM_LOG(warning) << "[pipewire] Some DMA-BUF modifiers are being ignored";
            modifier_count = static_cast<std::int32_t>(max_dmabuf_formats);
          }
          modifiers.resize(static_cast<std::size_t>(std::max(modifier_count, 0)));
          result.formats.push_back({row.spa_format, std::move(modifiers)});
        }
      }
    }
    dlclose(library);
    return result;
  }

  pipewire_display_t::pipewire_display_t(): shared_ {std::make_shared<shared_state_t>()} {
    sleep_target = clock::now();
  }

  pipewire_display_t::~pipewire_display_t() = default;

  int pipewire_display_t::init(platf::mem_type_e type, const std::string &display_name, const video::config_t &config) {
    frame_interval_ns = frame_interval(config.framerate, config.framerate_x100);
    requested_framerate = config.framerate;
    mem_type = type;
    private_display = platf::linux_private_display::is_private_display(display_name);

    if (wl::connect_display(wayland_, wayland_display_name()) != 0) {
      return -1;
    }
    auto egl = egl_query(wayland_.get());
    dmabuf_formats = std::move(egl.formats);
    nvidia_egl = egl.nvidia;

    int fd = -1;
    std::uint32_t node_id = PW_ID_ANY;
    std::uint64_t serial = no_object_serial;
    const int selected = select_stream(display_name, fd, node_id, serial);
    if (selected < 0 || (node_id == PW_ID_ANY && (serial & 0xffffffffu) == 0xffffffffu)) {
      if (fd >= 0) {
        ::close(fd);
      }
      QM_LOG(error) << "[pipewire] Could not find display with name: '" << display_name << "'";
      return -1;
    }
    QM_LOG(info) << "[pipewire] Streaming display '" << display_name << "' offset: " << offset_x << "x" << offset_y << " resolution: " << width << "x" << height;
    complete_geometry();
    requested_framerate = config.framerate;

    shared_->ignore_pause.exchange(true);
    shared_->stream_changed.exchange(false);
    shared_->width.exchange(0);
    shared_->height.exchange(0);
    shared_->color_primaries.exchange(0);
    shared_->transfer_function.exchange(0);
    pw_.shared = shared_;

    if (!pw_.loop) {
      if (fd >= 0) {
        ::close(fd);
      }
      QM_LOG(error) << "[pipewire] Failed to init pipewire. pipewire_t::init() failed.";
      return -1;
    }
    pw_.fd = fd;
    pw_.node_id = node_id;
    pw_.object_serial = serial;
    // PipeWire's connect looks the user up with getpwuid, whose answer is
    // one static buffer: displays made at once (probes beside a stream)
    // connect one after another.
    static std::mutex connect_mutex;
    std::unique_lock connecting {connect_mutex};
    const int connected = pw_.connect_core();
    connecting.unlock();
    if (connected != 0) {
      QM_LOG(error) << "[pipewire] Failed to init pipewire. pipewire_t::init() failed.";
      return -1;
    }
    if (pw_.ensure_stream({mem_type, width, height, dmabuf_formats.data(), dmabuf_formats.size(), nvidia_egl}) != 0) {
      QM_LOG(error) << "[pipewire] Failed to ensure pipewire stream. pipewire_t::init() failed.";
      return -1;
    }
    if (negotiate() != 0) {
      return -1;
    }
    shared_->ignore_pause.exchange(false);
    return 0;
  }

  int pipewire_display_t::negotiate() {
    const auto start = clock::now();
    const auto deadline = start + std::chrono::milliseconds {1500};
    auto last_change = start;
    std::int32_t seen_w = 0, seen_h = 0;
    bool accepted = false;
    while (clock::now() < deadline && !shared_->stream_changed.load()) {
      const auto w = shared_->width.load();
      const auto h = shared_->height.load();
      const auto now = clock::now();
      if (w != seen_w || h != seen_h) {
        seen_w = w;
        seen_h = h;
        last_change = now;
      }
      if (w > 0 && h > 0 && accepts_negotiated_size(w, h) && now - last_change >= std::chrono::milliseconds {size_settle_ms()}) {
        accepted = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
    if (!accepted) {
      if (seen_w <= 0 || seen_h <= 0 || shared_->stream_changed.load()) {
        QM_LOG(error) << "[pipewire] Stream format negotiation did not complete.";
        return -1;
      }
      QM_LOG(warning) << "[pipewire] Requested size did not settle; using the compositor's negotiated size.";
    }
    if (seen_w != width || seen_h != height) {
      width = seen_w;
      height = seen_h;
      QM_LOG(info) << "[pipewire] Using negotiated Resolution: " << width << "x" << height;
      logical_width = logical_height = 0;
      env_width = env_height = 0;
      env_logical_width = env_logical_height = 0;
      complete_geometry();
    }
    return 0;
  }

  void pipewire_display_t::complete_geometry() {
    if (logical_width > 0 && logical_height > 0 && env_width > 0 && env_height > 0 && env_logical_width > 0 && env_logical_height > 0) {
      return;
    }
    complete_geometry_from(*this, read_outputs(wayland_.get()));
  }

  platf::capture_status_e pipewire_display_t::capture(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, bool *) {
    using status = platf::capture_status_e;
    auto frame_time = clock::now();
    if (pw_.ensure_stream({mem_type, width, height, dmabuf_formats.data(), dmabuf_formats.size(), nvidia_egl}) != 0) {
      QM_LOG(error) << "[pipewire] Failed to ensure pipewire stream. capture() failed with error.";
      return status::error;
    }
    auto &shared = *shared_;
    while (true) {
      if (shared.stream_changed.exchange(false)) {
        status handled = status::reinit;
        if (on_stream_ended(handled)) {
          return handled;
        }
        QM_LOG(warning) << "[pipewire] PipeWire stream disconnected. Forcing session reset.";
        return status::reinit;
      }
      auto now = clock::now();
      while (frame_time < now && frame_interval_ns.count() > 0) {
        frame_time += frame_interval_ns;
      }
      if (now < frame_time) {
        sleep_until(frame_time);
        if (sleep_overshoot_stats.enabled()) {
          sleep_target = frame_time;
          sleep_overshoot_stats.collect_and_log(std::chrono::duration<double, std::milli>(clock::now() - frame_time).count());
        }
      }
      const auto deadline = clock::now() + std::chrono::seconds {1};
      int redundant = 0;
      bool changed = false;
      bool timed_out = false;
      while (true) {
        {
          std::unique_lock frame {pw_.frame_mutex};
          const bool ready = pw_.frame_cv.wait_until(frame, deadline, [&] { return pw_.frame_ready || shared.stream_changed.load(); });
          if (pw_.frame_ready) {
            pw_.frame_ready = false;
          } else if (ready) {
            changed = true;
          } else {
            timed_out = true;
          }
        }
        if (changed || timed_out) {
          break;
        }
        std::shared_ptr<platf::img_t> img_out;
        if (!pull(img_out)) {
          pw_.wake_all();
          return status::interrupted;
        }
        auto *img = dynamic_cast<image_t *>(img_out.get());
        if (!img) {
          QM_LOG(error) << "[pipewire] The image pool handed out an image this display did not allocate";
          return status::error;
        }
        egl::close_planes(img->sd);
        img->data = nullptr;
        img->chunk_flags.reset();
        {
          loop_lock_t loop {pw_.loop};
          std::lock_guard frame {pw_.frame_mutex};
          pw_buffer *held = pw_.held_buffer;
          if (!shared.stream_changed.load() && held && held->buffer && held->buffer->n_datas > 0 && held->buffer->datas[0].chunk && held->buffer->datas[0].chunk->size != 0) {
            auto *buf = held->buffer;
            img->frame_timestamp = clock::now();
            img->chunk_flags = buf->datas[0].chunk->flags;
            if (pw_.dmabuf) {
              img->sd.width = static_cast<std::int32_t>(pw_.format.size.width);
              img->sd.height = static_cast<std::int32_t>(pw_.format.size.height);
              img->sd.modifier = pw_.format.modifier;
              img->sd.fourcc = pw_.drm_fourcc;
              for (std::uint32_t i = 0; i < buf->n_datas && i < 4; ++i) {
                img->sd.fds[i] = fcntl(static_cast<int>(buf->datas[i].fd), F_DUPFD_CLOEXEC, 0);
                img->sd.pitches[i] = static_cast<std::uint32_t>(buf->datas[i].chunk->stride);
                img->sd.offsets[i] = buf->datas[i].chunk->offset;
              }
            } else {
              const auto stride = pw_.take_memory_frame(img->pixels);
              if (stride > 0) {
                img->data = img->pixels.data();
                img->row_pitch = static_cast<std::int32_t>(stride);
              }
            }
          }
        }
        if (!frame_acceptable_now()) {
          pw_.wake_all();
          return status::reinit;
        }
        if ((img->sd.fds[0] < 0 && !img->data) || (img->chunk_flags && (*img->chunk_flags & 1u))) {
          ++redundant;
          continue;
        }
        img->sequence = ++frame_counter;
        if (redundant > 0) {
          QM_LOG(debug) << "[pipewire] Processed frame after " << redundant << " redundant events.";
        }
        if (!push(std::move(img_out), true)) {
          QM_LOG(debug) << "[pipewire] PipeWire: !push_captured_image_cb -> ok";
          return status::ok;
        }
        break;
      }
      if (changed) {
        continue;
      }
      if (timed_out) {
        std::shared_ptr<platf::img_t> img_out;
        if (!pull(img_out)) {
          QM_LOG(debug) << "[pipewire] PipeWire: timeout -> interrupt nudge";
          pw_.wake_all();
          return status::interrupted;
        }
        if (!push(std::move(img_out), false)) {
          QM_LOG(debug) << "[pipewire] PipeWire: !push_captured_image_cb -> ok";
          return status::ok;
        }
      }
    }
  }

  bool pipewire_display_t::frame_acceptable_now() {
    return stream_format_usable() && shared_->width.load() == width && shared_->height.load() == height;
  }

  std::shared_ptr<platf::img_t> pipewire_display_t::alloc_img() {
    auto img = std::make_shared<image_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->serial = static_cast<std::uint64_t>(-1);
    return img;
  }

  int pipewire_display_t::dummy_img(platf::img_t *img) {
    auto *image = dynamic_cast<image_t *>(img);
    if (!image) {
      return -1;
    }
    image->pixels.assign(static_cast<std::size_t>(image->row_pitch) * static_cast<std::size_t>(image->height), 0);
    image->data = image->pixels.data();
    return 0;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> pipewire_display_t::make_avcodec_encode_device(platf::pix_fmt_e) {
    const bool dmabuf_frames = !dmabuf_formats.empty();
    switch (mem_type) {
      case platf::mem_type_e::vulkan:
        if (!dmabuf_frames) {
          return std::make_unique<platf::avcodec_encode_device_t>();
        }
        // The stream carries the captured output alone: the whole frame is
        // the source, whatever the output's place on the desktop.
        return vk::make_avcodec_encode_device(width, height, 0, 0);
      case platf::mem_type_e::cuda:
        if (nvidia_egl && dmabuf_frames) {
          return cuda::make_gl_cuda_encode_device(width, height, 0, 0);
        }
        return cuda::make_avcodec_encode_device(width, height, false);
      case platf::mem_type_e::vaapi:
        return va::make_render_device_encode_device(width, height, dmabuf_frames);
      default:
        return std::make_unique<platf::avcodec_encode_device_t>();
    }
  }

  bool pipewire_display_t::is_hdr() {
    return shared_->color_primaries.load() == 7 && shared_->transfer_function.load() == 14;
  }

  bool pipewire_display_t::get_hdr_metadata(platf::hdr_metadata_t &m) {
    if (!is_hdr()) {
      return false;
    }
    m.display_primaries = {{{35400, 14600}, {8500, 39850}, {6550, 2300}}};
    m.white_point = {15635, 16450};
    m.max_display_luminance = private_display ? 1000 : 4000;
    m.min_display_luminance = 1;
    m.max_content_light_level = 0;
    m.max_frame_average_light_level = 0;
    m.max_full_frame_luminance = private_display ? 590 : 0;
    return true;
  }

}  // namespace pipewire
