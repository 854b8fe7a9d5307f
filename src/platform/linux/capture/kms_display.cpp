// The KMS capture display: initialisation on a card, the per-frame
// framebuffer query, the cursor plane, both snapshots and the capture loop.
#include "platform/linux/capture/kms_display.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <linux/dma-buf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture/frame_pacing.h"
#include "platform/linux/capture/gl_cuda.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kms_monitors.h"
#include "platform/linux/capture/vaapi.h"
#include "platform/linux/capture/vulkan_device.h"
#include "platform/linux/graphics/dmabuf_import.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/graphics/gl.h"
#include "platform/linux/graphics/vaapi_display.h"
#include "platform/linux/services.h"

namespace platf::kms {

  namespace {
    using namespace std::chrono_literals;

    constexpr std::uint32_t fourcc_argb8888 = 0x34325241;  // AR24
    constexpr std::uint64_t mod_invalid = 0x00FFFFFFFFFFFFFFull;
    constexpr std::size_t hdr_blob_size = 30;

    struct plane_deleter_t {
      void operator()(drmModePlane *p) const { drmModeFreePlane(p); }
    };

    using plane_ptr = std::unique_ptr<drmModePlane, plane_deleter_t>;

    struct crtc_deleter_t {
      void operator()(drmModeCrtc *c) const { drmModeFreeCrtc(c); }
    };

    using crtc_ptr = std::unique_ptr<drmModeCrtc, crtc_deleter_t>;

    std::optional<std::uint64_t> property(const std::vector<std::pair<std::string, std::uint64_t>> &props, std::string_view name) {
      for (const auto &[n, v] : props) {
        if (n == name) {
          return v;
        }
      }
      return std::nullopt;
    }

    std::string fourcc_text(std::uint32_t f) {
      std::string s(4, ' ');
      for (int i = 0; i < 4; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>((f >> (8 * i)) & 0xff);
      }
      return s;
    }

    // The render node of a card, or empty when it has none.
    std::string card_render_node(int card_fd) {
      char *name = drmGetRenderDeviceNameFromFd(card_fd);
      if (!name) {
        return {};
      }
      std::string path {name};
      std::free(name);
      return path;
    }

    bool is_render_node(int fd) {
      struct stat st {};
      return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && drmGetNodeTypeFromFd(fd) == DRM_NODE_RENDER;
    }

    // The mapped cursor framebuffer, unmapped and its descriptor closed on
    // every exit.
    struct cursor_mapping_t {
      ~cursor_mapping_t() {
        if (map != MAP_FAILED) {
          munmap(map, size);
        }
        if (fd >= 0) {
          close(fd);
        }
      }

      int fd = -1;
      void *map = MAP_FAILED;
      std::size_t size = 0;
    };
  }  // namespace

  std::int64_t frame_interval_ns(int framerate, int framerate_x100) {
    if (framerate_x100 > 0) {
      const auto [num, den] = video::framerate_to_rational(framerate_x100);
      return num > 0 ? std::int64_t {den} * 1'000'000'000 / num : 0;
    }
    return framerate >= 1 ? 1'000'000'000 / framerate : 0;
  }

  bool hdr_blob_is_hdr(std::span<const std::uint8_t> blob) {
    if (blob.size() < hdr_blob_size) {
      QM_LOG(error) << "HDR metadata blob is too small: " << blob.size();
      return false;
    }
    std::uint32_t outer;
    std::memcpy(&outer, blob.data(), 4);
    if (outer != 0) {
      QM_LOG(error) << "Unknown HDMI_STATIC_METADATA_TYPE value: " << outer;
      return false;
    }
    const unsigned eotf = blob[4];
    const unsigned inner = blob[5];
    if (inner != 0) {
      QM_LOG(error) << "Unknown secondary metadata type value: " << inner;
      return false;
    }
    switch (eotf) {
      case 0:
        return false;
      case 1:
        QM_LOG(warning) << "Unsupported HDR EOTF: Traditional Gamma";
        return false;
      case 2:
        return true;
      case 3:
        QM_LOG(warning) << "Unsupported HDR EOTF: HLG";
        return false;
      default:
        QM_LOG(warning) << "Unsupported HDR EOTF: " << eotf;
        return false;
    }
  }

  void hdr_blob_metadata(std::span<const std::uint8_t> blob, hdr_metadata_t &metadata) {
    // Primaries through the frame-average light level: 24 bytes in the
    // record's own order and units; the last field stays as the caller set it.
    if (blob.size() >= hdr_blob_size) {
      std::memcpy(&metadata, blob.data() + 6, 24);
    }
  }

  display_t::display_t() = default;

  display_t::~display_t() {
    presentation.reset();  // closes a latched frame's descriptors
    if (render_fd >= 0) {
      close(render_fd);
    }
    card.reset();
  }

  int display_t::init(const std::string &name, int framerate, int framerate_x100) {
    frame_interval = frame_interval_ns(framerate, framerate_x100);
    if (frame_interval == 0) {
      QM_LOG(error) << "Invalid KMS capture frame interval.";
      return -1;
    }
    const auto scan = scan_snapshot();
    const auto resolved = resolve_display_name(name, scan.named_monitors);
    if (!resolved) {
      return -1;
    }
    const auto &selected = resolved->monitor;

    std::uint32_t count = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (const auto &entry : std::filesystem::directory_iterator {"/dev/dri", ec}) {
      entries.push_back(entry.path());
    }
    std::string encoder;
    {
      std::shared_lock lock {config::config_lock};
      encoder = config::video.encoder;
    }
    for (const auto &entry : entries) {
      const auto file = entry.filename().string();
      if (!file.starts_with("card") || (selected && selected->card != file && selected->card != entry.string())) {
        continue;
      }
      auto opened = std::make_unique<card_t>();
      if (opened->init(entry.c_str()) != 0) {
        continue;
      }
      if (mem_type == mem_type_e::cuda && !driver_supports_cuda_import(opened->driver)) {
        QM_LOG(debug) << entry.string() << " does not support CUDA framebuffer import";
        if (encoder != "nvenc" && encoder != "nvenc_legacy") {
          continue;
        }
      } else if (mem_type == mem_type_e::vaapi && opened->driver.starts_with("nvidia-drm")) {
        QM_LOG(debug) << entry.string() << " is an NVIDIA card, skipping for VAAPI";
        continue;
      }
      const int fd = opened->fd;
      for (std::uint32_t i = 0; i < opened->plane_res->count_planes; ++i) {
        plane_ptr plane {drmModeGetPlane(fd, opened->plane_res->planes[i])};
        if (!plane) {
          QM_LOG(error) << "Couldn't get drm plane [" << opened->plane_res->count_planes - i << "]: " << std::strerror(errno);
          continue;
        }
        if (!plane->fb_id || is_cursor_plane(fd, plane->plane_id)) {
          continue;
        }
        if (selected ? plane->crtc_id != selected->crtc_id : count++ != resolved->monitor_index) {
          continue;
        }
        auto fb = read_framebuffer(*opened, plane.get());
        if (!fb) {
          QM_LOG(error) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
          return -1;
        }
        if (!fb->handles[0]) {
          QM_LOG(error) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id << "]: Probably not permitted";
          return -1;
        }
        for (int h = 0; h < 4; ++h) {
          if (!fb->handles[h]) {
            continue;
          }
          const int probe = prime_handle_to_fd(fd, fb->handles[h]);
          if (probe < 0) {
            QM_LOG(error) << "Couldn't get primary file descriptor for Framebuffer [" << plane->fb_id << "]: " << std::strerror(errno);
            continue;
          }
          close(probe);
        }
        crtc_ptr crtc {drmModeGetCrtc(fd, plane->crtc_id)};
        if (!crtc) {
          QM_LOG(error) << "Couldn't get CRTC info: " << std::strerror(errno);
          continue;
        }
        QM_LOG(debug) << "crtc(" << crtc->x << ", " << crtc->y << ')';
        QM_LOG(debug) << "crtc(" << crtc->width << ", " << crtc->height << ')';
        QM_LOG(debug) << "plane->possible_crtcs == " << plane->possible_crtcs;
        QM_LOG(debug) << "x(" << plane->x << ") y(" << plane->y << ") crtc_x(" << plane->crtc_x << ") crtc_y(" << plane->crtc_y << ") crtc_id(" << plane->crtc_id << ')';
        QM_LOG(debug) << "Resolution: " << fb->width << 'x' << fb->height << ": Pitch: " << fb->pitches[0] << ": Offset: " << fb->offsets[0];
        {
          std::string formats;
          for (std::uint32_t f = 0; f < plane->count_formats; ++f) {
            formats += (f ? ", " : "") + fourcc_text(plane->formats[f]);
          }
          QM_LOG(debug) << "Format [" << formats << ']';
        }

        // Render node for the encoder.
        const bool private_display = opened->driver == "kestrabel_drm";
        std::string node = private_display ? render_device_path() : card_render_node(fd);
        int node_fd = -1;
        if (!private_display && node.empty()) {
          QM_LOG(warning) << "No render device name for: " << entry.string();
          node = entry.string();
          node_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        } else {
          QM_LOG(debug) << "Opening render node: " << node;
          node_fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
          if (node_fd < 0) {
            if (private_display) {
              QM_LOG(error) << "Cannot encode the private display using render node " << node << ": " << std::strerror(errno);
              return -1;
            }
            QM_LOG(warning) << "Couldn't open render node: " << node << ": " << std::strerror(errno);
            node_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
          } else if (private_display && !is_render_node(node_fd)) {
            QM_LOG(error) << "The private display requires a physical GPU render node; selected " << node;
            close(node_fd);
            return -1;
          }
        }

        QM_LOG(info) << "Found monitor for DRM screencasting";
        const auto descriptor = std::find_if(scan.card_descriptors.begin(), scan.card_descriptors.end(), [&](const card_descriptor_t &c) {
          return c.path == file || c.path == entry.string();
        });
        if (descriptor == scan.card_descriptors.end()) {
          QM_LOG(error) << "Couldn't find [" << entry.string() << "]: This shouldn't have happened :/";
          close(node_fd);
          return -1;
        }

        src_width = fb->width;
        src_height = fb->height;
        img_offset_x = crtc->x;
        img_offset_y = crtc->y;
        env_width = scan.extents.env_width;
        env_height = scan.extents.env_height;
        env_logical_width = scan.extents.env_logical_width;
        env_logical_height = scan.extents.env_logical_height;
        if (auto m = descriptor->crtc_to_monitor.find(plane->crtc_id); m != descriptor->crtc_to_monitor.end()) {
          const auto &vp = m->second.viewport;
          width = vp.width;
          height = vp.height;
          logical_width = m->second.logical_width;
          logical_height = m->second.logical_height;
          offset_x = vp.offset_x;
          offset_y = vp.offset_y;
          const auto rotation = property(get_properties(fd, plane->crtc_id, DRM_MODE_OBJECT_CRTC), "rotation");
          if (!rotation) {
            QM_LOG(error) << "Failed to determine panel orientation, defaulting to landscape.";
          } else if (*rotation == 8) {
            QM_LOG(debug) << "Detected panel orientation at 90, swapping width and height.";
            std::swap(width, height);
          } else if (*rotation == 2 || *rotation == 4) {
            QM_LOG(warning) << "Panel orientation is unsupported, screen capture may not work correctly.";
          }
        } else {
          QM_LOG(warning) << "Couldn't find crtc_id, this shouldn't have happened :\\";
          width = static_cast<std::int32_t>(crtc->width);
          height = static_cast<std::int32_t>(crtc->height);
          offset_x = static_cast<std::int32_t>(crtc->x);
          offset_y = static_cast<std::int32_t>(crtc->y);
        }
        plane_id = plane->plane_id;
        crtc_id = plane->crtc_id;
        crtc_index = -1;
        if (drmModeResPtr res = drmModeGetResources(fd)) {
          for (int c = 0; c < res->count_crtcs; ++c) {
            if (res->crtcs[c] == crtc_id) {
              crtc_index = c;
            }
          }
          drmModeFreeResources(res);
        }
        for (const auto &connector : get_connectors(fd)) {
          if (connector.crtc_id == crtc_id) {
            QM_LOG(info) << "Found connector ID [" << connector.connector_id << ']';
            connector_id = connector.connector_id;
            hdr_metadata_blob = property(get_properties(fd, connector.connector_id, DRM_MODE_OBJECT_CONNECTOR), "HDR_OUTPUT_METADATA");
            break;
          }
        }

        presentation_events_required = private_display;
        if (render_fd >= 0) {
          close(render_fd);
        }
        render_fd = node_fd;
        render_node_path = node;
        card = std::move(opened);

        // The cursor plane that can show on this CRTC.
        cursor_plane_id = -1;
        for (std::uint32_t c = 0; crtc_index >= 0 && c < card->plane_res->count_planes; ++c) {
          plane_ptr candidate {drmModeGetPlane(fd, card->plane_res->planes[c])};
          if (!candidate || !is_cursor_plane(fd, candidate->plane_id) || !(candidate->possible_crtcs & (1u << crtc_index))) {
            continue;
          }
          if (candidate->possible_crtcs != (1u << crtc_index)) {
            QM_LOG(warning) << "Cursor plane spans multiple CRTCs!";
          }
          QM_LOG(info) << "Found cursor plane [" << candidate->plane_id << ']';
          cursor_plane_id = static_cast<std::int32_t>(candidate->plane_id);
          break;
        }
        if (cursor_plane_id < 0) {
          QM_LOG(warning) << "No KMS cursor plane found. Cursor may not be displayed while streaming!";
        }

        if (!private_display) {
          return 0;
        }
        presentation = std::make_unique<presentation_t>(crtc_id, make_presentation_transport(fd, card->helper.get()));
        const int started = presentation->start(frame_interval);
        if (started == 1) {
          QM_LOG(error) << "The loaded kestrabel_drm module does not provide a valid presentation ABI. Rebuild and reload the module; refusing fixed-rate KMS fallback.";
          return -1;
        }
        if (started == 2) {
          QM_LOG(error) << "The loaded kestrabel_drm module cannot export its completed primary framebuffer; refusing KMS polling fallback.";
          return -1;
        }
        QM_LOG(info) << "Using event-driven KMS capture for Quillmere DRM CRTC [" << crtc_id << ']';
        const auto &sink = timing_trace_sink();
        constexpr const char *trace_path = "/run/quillmere/host/drm-timing.trace";
        if (sink.open && sink.open()) {
          QM_LOG(info) << "Always-on DRM timing trace is buffered in " << trace_path << " and bounded to two 128 MiB tmpfs files.";
        } else {
          QM_LOG(error) << "Cannot open always-on DRM timing trace [" << trace_path << "].";
        }
        if (sink.write_line) {
          const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
          sink.write_line("kind=trace_start crtc=" + std::to_string(crtc_id) + " seq=" + std::to_string(presentation->last_seq) +
                          " raw_ns=" + std::to_string(presentation->last_validated ? to_ns(*presentation->last_validated) : 0) +
                          " mono_ns=" + std::to_string(to_ns(steady_clock::now())) + " wall_ns=" + std::to_string(wall) +
                          " target_interval_ns=" + std::to_string(frame_interval));
        }
        return 0;
      }
    }
    return -1;
  }

  capture_status_e display_t::query_frame(egl::surface_descriptor_t &sd, std::optional<std::chrono::steady_clock::time_point> &frame_time) {
    const int fd = card_fd();
    if (connector_id) {
      const auto now = property(get_properties(fd, *connector_id, DRM_MODE_OBJECT_CONNECTOR), "HDR_OUTPUT_METADATA");
      if (now != hdr_metadata_blob) {
        QM_LOG(info) << "Reinitializing capture after HDR metadata change";
        return capture_status_e::reinit;
      }
    }
    if (presentation && presentation->events_active && presentation->frame_latched) {
      auto &f = presentation->latched;
      for (int i = 0; i < 4; ++i) {
        sd.fds[static_cast<std::size_t>(i)] = std::exchange(f.fds[i], -1);
        sd.pitches[static_cast<std::size_t>(i)] = f.pitches[i];
        sd.offsets[static_cast<std::size_t>(i)] = f.offsets[i];
      }
      sd.width = static_cast<std::int32_t>(f.width);
      sd.height = static_cast<std::int32_t>(f.height);
      sd.fourcc = f.fourcc;
      sd.modifier = f.modifier;
      sd.managed_virtual_framebuffer = true;
      frame_time = presentation->latched_time;
      presentation->drop_latched();  // the auxiliary descriptors are not used
      if (f.width != src_width || f.height != src_height) {
        return capture_status_e::reinit;
      }
      update_cursor();
      return capture_status_e::ok;
    }
    plane_ptr plane {drmModeGetPlane(fd, plane_id)};
    if (!plane || !plane->fb_id) {
      return capture_status_e::reinit;
    }
    frame_time = std::chrono::steady_clock::now();
    auto fb = read_framebuffer(*card, plane.get());
    if (!fb) {
      QM_LOG(warning) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
      return capture_status_e::timeout;
    }
    if (!fb->handles[0]) {
      QM_LOG(error) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id << "]: Probably not permitted";
      return capture_status_e::error;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (!fb->handles[i]) {
        continue;
      }
      sd.fds[i] = prime_handle_to_fd(fd, fb->handles[i]);
      if (sd.fds[i] < 0) {
        const int error = errno;
        egl::close_planes(sd);
        QM_LOG(error) << "Couldn't get primary file descriptor for Framebuffer [" << plane->fb_id << "]: " << std::strerror(error);
        return capture_status_e::error;
      }
      sd.pitches[i] = fb->pitches[i];
      sd.offsets[i] = fb->offsets[i];
    }
    sd.width = static_cast<std::int32_t>(fb->width);
    sd.height = static_cast<std::int32_t>(fb->height);
    sd.fourcc = fb->pixel_format;
    sd.modifier = fb->modifier;
    sd.managed_virtual_framebuffer = presentation_events_required;
    if (fb->width != src_width || fb->height != src_height) {
      return capture_status_e::reinit;
    }
    update_cursor();
    return capture_status_e::ok;
  }

  void display_t::update_cursor() {
    if (cursor_plane_id < 0) {
      return;
    }
    const int fd = card_fd();
    plane_ptr plane {drmModeGetPlane(fd, static_cast<std::uint32_t>(cursor_plane_id))};
    if (!plane) {
      cursor_visible = false;
      return;
    }
    const auto props = get_properties(fd, plane->plane_id, DRM_MODE_OBJECT_PLANE);
    const auto crtc_x = property(props, "CRTC_X");
    const auto crtc_y = property(props, "CRTC_Y");
    const auto crtc_w = property(props, "CRTC_W");
    const auto crtc_h = property(props, "CRTC_H");
    const auto src_x = property(props, "SRC_X");
    const auto src_y = property(props, "SRC_Y");
    const auto src_w = property(props, "SRC_W");
    const auto src_h = property(props, "SRC_H");
    if (!crtc_x || !crtc_y || !crtc_w || !crtc_h || !src_x || !src_y || !src_w || !src_h) {
      if (crtc_x && crtc_y && crtc_w && crtc_h) {
        QM_LOG(error) << "Cursor plane is missing required plane SRC properties!";
      }
      QM_LOG(error) << "Cursor plane is missing required plane CRTC properties!";
      QM_LOG(error) << "Atomic mode-setting must be enabled to capture the cursor!";
      cursor_plane_id = -1;
      cursor_visible = false;
      return;
    }
    cursor_crtc_x = static_cast<std::int32_t>(static_cast<std::uint32_t>(*crtc_x));
    cursor_crtc_y = static_cast<std::int32_t>(static_cast<std::uint32_t>(*crtc_y));
    cursor_crtc_w = static_cast<std::int32_t>(static_cast<std::uint32_t>(*crtc_w));
    cursor_crtc_h = static_cast<std::int32_t>(static_cast<std::uint32_t>(*crtc_h));
    if (!plane->fb_id) {
      cursor_visible = false;
      cursor_fb_id = 0;
      return;
    }
    const std::uint64_t src[4] {*src_x, *src_y, *src_w, *src_h};
    if (plane->fb_id == cursor_fb_id) {
      if (std::equal(src, src + 4, cursor_src)) {
        return;
      }
      QM_LOG(debug) << "Refreshing cursor image after source dimensions changed";
    } else {
      QM_LOG(debug) << "Refreshing cursor image after FB changed";
    }
    auto fb = read_framebuffer(*card, plane.get());
    if (!fb || !fb->handles[0]) {
      // Read again next frame: a failed read says nothing of the image.
      cursor_visible = false;
      return;
    }
    // From here this framebuffer and source are not read again until one of
    // them changes (a cursor that cannot be mapped is not retried each frame).
    cursor_fb_id = plane->fb_id;
    std::copy(src, src + 4, cursor_src);
    if (fb->pixel_format != fourcc_argb8888) {
      QM_LOG(error) << "Unsupported non-ARGB8888 cursor format: " << fb->pixel_format;
      cursor_visible = false;
      cursor_plane_id = -1;
      return;
    }
    if (fb->modifier != 0 && fb->modifier != mod_invalid) {
      QM_LOG(error) << "Unsupported non-linear cursor modifier: " << fb->modifier;
      cursor_visible = false;
      cursor_plane_id = -1;
      return;
    }
    const std::uint32_t x = static_cast<std::uint32_t>(src[0] >> 16);
    const std::uint32_t y = static_cast<std::uint32_t>(src[1] >> 16);
    const std::uint32_t w = static_cast<std::uint32_t>(src[2] >> 16);
    const std::uint32_t h = static_cast<std::uint32_t>(src[3] >> 16);
    if (std::uint64_t {x} + w > fb->width || std::uint64_t {y} + h > fb->height) {
      QM_LOG(error) << "Illegal source size: [" << std::uint64_t {x} + w << ',' << std::uint64_t {y} + h << "] > [" << fb->width << ',' << fb->height << ']';
      cursor_visible = false;
      return;
    }
    cursor_mapping_t mapping;
    mapping.fd = prime_handle_to_fd(fd, fb->handles[0]);
    if (mapping.fd < 0) {
      cursor_visible = false;
      return;
    }
    mapping.size = std::size_t {fb->pitches[0]} * fb->height;
    mapping.map = mmap(nullptr, mapping.size, PROT_READ, MAP_SHARED, mapping.fd, fb->offsets[0]);
    if (mapping.map == MAP_FAILED && errno == ENOSYS) {
      drm_mode_map_dumb request {};
      request.handle = fb->handles[0];
      if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &request) != 0) {
        QM_LOG(error) << "Failed to map cursor FB as dumb buffer: " << std::strerror(errno);
        cursor_visible = false;
        return;
      }
      mapping.map = mmap(nullptr, mapping.size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(request.offset));
    }
    if (mapping.map == MAP_FAILED) {
      QM_LOG(error) << "Failed to mmap cursor FB: " << std::strerror(errno);
      cursor_visible = false;
      return;
    }
    dma_buf_sync sync {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
    ioctl(mapping.fd, DMA_BUF_IOCTL_SYNC, &sync);
    copy_cursor_rect(static_cast<const std::uint8_t *>(mapping.map), fb->pitches[0], x, y, w, h, cursor_pixels);
    sync.flags = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ;
    ioctl(mapping.fd, DMA_BUF_IOCTL_SYNC, &sync);
    cursor_width = w;
    cursor_height = h;
    cursor_visible = true;
    ++cursor_serial;
  }

  void display_t::update_gamma() {
    const int fd = card_fd();
    const auto value = property(get_properties(fd, crtc_id, DRM_MODE_OBJECT_CRTC), "GAMMA_LUT").value_or(0);
    gamma.update(value, [fd](std::uint64_t id) { return read_blob(fd, id); });
  }

  capture_status_e display_t::capture(const image_push_cb_t &push, const image_pull_cb_t &pull, bool *cursor) {
    if (presentation && presentation->events_active) {
      ++event_driven_captures_in_flight;
      const auto status = presentation->capture_presented_frame(push, pull, *cursor, [this](const image_pull_cb_t &p, std::shared_ptr<img_t> &img, std::chrono::milliseconds timeout, bool c) {
        return snapshot(p, img, timeout, c);
      });
      --event_driven_captures_in_flight;
      if (status) {
        return *status;
      }
      QM_LOG(error) << "Quillmere DRM presentation events became unavailable; refusing fixed-rate KMS fallback.";
      presentation->events_active = false;
      return capture_status_e::error;
    }
    if (presentation_events_required) {
      return capture_status_e::error;
    }
    frame_pacer_t pacer {std::chrono::nanoseconds {frame_interval}};
    pacer.start(*this);
    for (;;) {
      pacer.wait(*this);
      std::shared_ptr<img_t> img;
      const auto status = snapshot(pull, img, 1000ms, *cursor);
      switch (status) {
        case capture_status_e::ok:
        case capture_status_e::timeout:
          if (!push(std::move(img), status == capture_status_e::ok)) {
            return capture_status_e::ok;
          }
          break;
        case capture_status_e::reinit:
        case capture_status_e::interrupted:
        case capture_status_e::error:
          return status;
        default:
          QM_LOG(error) << "Unrecognized capture status [" << static_cast<int>(status) << ']';
          return status;
      }
    }
  }

  bool display_t::is_hdr() {
    if (!hdr_metadata_blob || !*hdr_metadata_blob) {
      return false;
    }
    const auto blob = read_blob(card_fd(), *hdr_metadata_blob);
    if (!blob) {
      QM_LOG(error) << "Unable to get HDR metadata blob: " << std::strerror(errno);
      return false;
    }
    return hdr_blob_is_hdr(*blob);
  }

  bool display_t::get_hdr_metadata(hdr_metadata_t &metadata) {
    if (!is_hdr()) {
      return false;
    }
    const auto blob = read_blob(card_fd(), *hdr_metadata_blob);
    if (!blob) {
      QM_LOG(error) << "Unable to get HDR metadata blob: " << std::strerror(errno);
      return false;
    }
    hdr_blob_metadata(*blob, metadata);
    return true;
  }

  void display_t::request_presentation_wakeup() {
    if (presentation) {
      presentation->request_wakeup();
    }
  }

  bool display_t::is_presentation_paced() {
    return presentation && presentation->events_active;
  }

  std::shared_ptr<img_t> display_vram_t::alloc_img() {
    auto img = std::make_shared<egl::img_descriptor_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->serial = static_cast<std::uint64_t>(-1);
    img->render_node_path = render_node_path;
    img->src_offset_x = static_cast<std::int32_t>(img_offset_x);
    img->src_offset_y = static_cast<std::int32_t>(img_offset_y);
    img->sequence = 0;
    return img;
  }

  std::unique_ptr<avcodec_encode_device_t> display_vram_t::make_avcodec_encode_device(pix_fmt_e pix_fmt) {
    const int x = static_cast<int>(img_offset_x);
    const int y = static_cast<int>(img_offset_y);
    switch (mem_type) {
      case mem_type_e::vaapi:
        return va::make_avcodec_encode_device(width, height, fcntl(render_fd, F_DUPFD_CLOEXEC, 0), x, y, true);
      case mem_type_e::vulkan:
        return vk::make_avcodec_encode_device(width, height, x, y, render_node_path);
      case mem_type_e::cuda:
        return cuda::make_gl_cuda_encode_device(width, height, x, y);
      default:
        QM_LOG(error) << "Unsupported pixel format for egl::display_vram_t: " << pix_fmt_name(pix_fmt);
        return nullptr;
    }
  }

  std::unique_ptr<nvenc_encode_device_t> display_vram_t::make_nvenc_encode_device(pix_fmt_e pix_fmt) {
    if (mem_type != mem_type_e::cuda) {
      return nullptr;
    }
    return cuda::make_gl_cuda_nvenc_device(width, height, static_cast<int>(img_offset_x), static_cast<int>(img_offset_y), pix_fmt);
  }

  capture_status_e display_vram_t::snapshot(const image_pull_cb_t &pull, std::shared_ptr<img_t> &img_out, std::chrono::milliseconds, bool cursor) {
    const auto start = std::chrono::steady_clock::now();
    if (!pull(img_out)) {
      return capture_status_e::interrupted;
    }
    auto *img = dynamic_cast<egl::img_descriptor_t *>(img_out.get());
    if (!img) {
      return capture_status_e::error;
    }
    egl::close_planes(img->sd);
    egl::surface_descriptor_t sd;
    const auto status = query_frame(sd, img->frame_timestamp);
    if (status != capture_status_e::ok) {
      egl::close_planes(sd);
      return status;
    }
    img->sd = sd;
    update_gamma();
    img->gamma_lut = gamma.table;
    img->gamma_lut_blob_id = static_cast<std::uint32_t>(gamma.blob_id);
    img->capture_timestamp = start;
    img->sequence = ++capture_sequence;
    if (cursor && cursor_visible) {
      if (img->serial != cursor_serial) {
        img->buffer = cursor_pixels;
        img->serial = cursor_serial;
      }
      img->x = cursor_crtc_x;
      img->y = cursor_crtc_y;
      img->src_w = static_cast<std::int32_t>(cursor_width);
      img->src_h = static_cast<std::int32_t>(cursor_height);
      img->data = img->buffer.data();
      img->width = cursor_crtc_w;
      img->height = cursor_crtc_h;
      img->pixel_pitch = 4;
      img->row_pitch = cursor_crtc_w * 4;
    } else {
      img->data = nullptr;
    }
    return capture_status_e::ok;
  }

  display_ram_t::~display_ram_t() {
    if (ctx_) {
      egl::fn.MakeCurrent(egl_display_.get(), nullptr, nullptr, nullptr);
      ctx_.reset();
    }
    egl_display_ = egl::display_t {};
    if (gbm_) {
      gbm::gbm_device_destroy(gbm_);
    }
  }

  bool display_ram_t::make_egl() {
    gbm_ = gbm::gbm_create_device(card_fd());
    if (!gbm_) {
      QM_LOG(error) << "Couldn't create GBM device: [" << egl::error_code() << ']';
      return false;
    }
    egl_display_ = egl::make_display(gbm_, egl::platform_e::gbm);
    if (!egl_display_) {
      return false;
    }
    ctx_ = egl::make_context(egl_display_.get());
    return ctx_.has_value();
  }

  std::shared_ptr<img_t> display_ram_t::alloc_img() {
    auto img = std::make_shared<kms_img_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->pixels = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    img->data = img->pixels.get();
    return img;
  }

  std::unique_ptr<avcodec_encode_device_t> display_ram_t::make_avcodec_encode_device(pix_fmt_e) {
    if (mem_type == mem_type_e::vaapi) {
      return va::make_render_device_encode_device(width, height, false);
    }
    if (mem_type == mem_type_e::cuda) {
      return cuda::make_avcodec_encode_device(width, height, false);
    }
    return std::make_unique<avcodec_encode_device_t>();
  }

  capture_status_e display_ram_t::snapshot(const image_pull_cb_t &pull, std::shared_ptr<img_t> &img_out, std::chrono::milliseconds, bool cursor) {
    // The pull may wait for the encoder to be ready: the frame is chosen after it.
    if (!pull(img_out)) {
      return capture_status_e::interrupted;
    }
    const auto start = std::chrono::steady_clock::now();
    egl::surface_descriptor_t sd;
    std::optional<std::chrono::steady_clock::time_point> frame_time;
    const auto status = query_frame(sd, frame_time);
    if (status != capture_status_e::ok) {
      egl::close_planes(sd);
      return status;
    }
    // The context follows the capture thread.
    egl::fn.MakeCurrent(egl_display_.get(), nullptr, nullptr, ctx_->context);
    auto rgb = egl::import_rgb_dmabuf(egl_display_.get(), sd);
    if (!rgb) {
      rgb = egl::upload_rgb_dmabuf_cpu(egl_display_.get(), sd);
    }
    egl::close_planes(sd);
    if (!rgb) {
      return capture_status_e::error;
    }
    auto &g = gl::ctx();
    g.BindTexture(gl::k::texture_2d, rgb->tex[0]);
    int w = 0;
    int h = 0;
    g.GetTexLevelParameteriv(gl::k::texture_2d, 0, gl::k::texture_width, &w);
    g.GetTexLevelParameteriv(gl::k::texture_2d, 0, gl::k::texture_height, &h);
    QM_LOG(debug) << "width and height: w " << w << " h " << h;
    auto &img = *img_out;
    g.GetTextureSubImage(rgb->tex[0], 0, static_cast<int>(img_offset_x), static_cast<int>(img_offset_y), 0, width, height, 1, gl::k::bgra, gl::k::unsigned_byte,
                         img.height * img.row_pitch, img.data);
    g.BindTexture(gl::k::texture_2d, 0);
    img.frame_timestamp = frame_time;
    img.capture_timestamp = start;
    if (cursor && cursor_visible) {
      blend_cursor(cursor_pixels.data(), static_cast<int>(cursor_width), static_cast<int>(cursor_height),
                   cursor_crtc_x - static_cast<std::int32_t>(img_offset_x), cursor_crtc_y - static_cast<std::int32_t>(img_offset_y), img.data, img.width, img.height,
                   img.row_pitch);
    }
    return capture_status_e::ok;
  }

  std::shared_ptr<platf::display_t> make_display(mem_type_e mem_type, const std::string &name, const video::config_t &config) {
    if (mem_type == mem_type_e::vaapi || mem_type == mem_type_e::cuda || mem_type == mem_type_e::vulkan) {
      auto display = std::make_shared<display_vram_t>();
      display->mem_type = mem_type;
      if (display->init(name, config.framerate, config.framerate_x100) == 0) {
        // A card whose VA driver cannot encode the required profiles gets
        // its frames through system memory instead.
        if (mem_type != mem_type_e::vaapi || va::supports_required_profiles(display->render_fd, va::active_hevc_mode())) {
          return display;
        }
        QM_LOG(warning) << "Monitor " << name << " doesn't support hardware encoding. Reverting back to GPU -> RAM -> GPU";
      }
    }
    auto display = std::make_shared<display_ram_t>();
    display->mem_type = mem_type;
    if (!gbm::loaded()) {
      QM_LOG(warning) << "libgbm not initialized";
      return nullptr;
    }
    if (display->init(name, config.framerate, config.framerate_x100) != 0 || !display->make_egl()) {
      return nullptr;
    }
    return display;
  }

}  // namespace platf::kms
