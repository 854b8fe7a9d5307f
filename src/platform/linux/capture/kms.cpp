// KMS display listing: the scan of every card under /dev/dri for monitors
// whose CRTC a readable framebuffer scans out, named and ordered for users,
// and left behind for KMS display initialisation.
#include "platform/linux/capture/kms.h"

#include <xf86drm.h>
#include <xf86drmMode.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture/kms_drm.h"
#include "platform/linux/capture/kms_monitors.h"
#include "platform/linux/capture/wayland.h"
#include "platform/linux/graphics/gbm.h"

namespace platf::kms {

  std::atomic<int> event_driven_captures_in_flight {0};

  namespace {
    std::once_flag wayland_probe;
    bool wayland_available = false;  // written once under wayland_probe

    std::string quoted(const std::string &name) {
      std::ostringstream out;
      out << std::quoted(name);
      return out.str();
    }

    // The plane scan of one card (step 4 of the listing).
    void scan_planes(card_t &card, std::map<std::uint32_t, monitor_t> &monitors, std::uint32_t &counter) {
      for (std::uint32_t i = 0; i < card.plane_res->count_planes; ++i) {
        drmModePlanePtr plane = drmModeGetPlane(card.fd, card.plane_res->planes[i]);
        if (!plane) {
          QM_LOG(error) << "Couldn't get drm plane [" << card.plane_res->count_planes - i << "]: " << std::strerror(errno);
          continue;
        }
        const std::unique_ptr<drmModePlane, decltype(&drmModeFreePlane)> owned {plane, drmModeFreePlane};
        if (!plane->fb_id || is_cursor_plane(card.fd, plane->plane_id)) {
          continue;
        }
        auto fb = read_framebuffer(card, plane);
        if (!fb) {
          QM_LOG(error) << "Couldn't get drm fb for plane [" << plane->fb_id << "]: " << std::strerror(errno);
          continue;
        }
        if (!fb->handles[0]) {
          QM_LOG(error) << "Couldn't get handle for DRM Framebuffer [" << plane->fb_id << "]: Probably not permitted";
          return;
        }
        drmModeCrtcPtr crtc = drmModeGetCrtc(card.fd, plane->crtc_id);
        if (!crtc) {
          QM_LOG(error) << "Couldn't get CRTC info: " << std::strerror(errno);
          continue;
        }
        if (auto it = monitors.find(plane->crtc_id); it != monitors.end()) {
          auto &m = it->second;
          m.viewport = {static_cast<std::int32_t>(crtc->x), static_cast<std::int32_t>(crtc->y), static_cast<std::int32_t>(crtc->width), static_cast<std::int32_t>(crtc->height)};
          m.logical_width = 0;
          m.logical_height = 0;
          if (!m.monitor_index) {
            m.monitor_index = counter;
          }
        }
        QM_LOG(debug) << "crtc(" << crtc->x << ", " << crtc->y << ')';
        QM_LOG(debug) << "crtc(" << crtc->width << ", " << crtc->height << ')';
        QM_LOG(debug) << "plane->possible_crtcs == " << plane->possible_crtcs;
        QM_LOG(debug) << "x(" << plane->x << ") y(" << plane->y << ") crtc_x(" << plane->crtc_x << ") crtc_y(" << plane->crtc_y << ") crtc_id(" << plane->crtc_id << ')';
        QM_LOG(debug) << "Resolution: " << fb->width << 'x' << fb->height << ": Pitch: " << fb->pitches[0] << ": Offset: " << fb->offsets[0];
        drmModeFreeCrtc(crtc);
        ++counter;
      }
    }
  }  // namespace

  std::vector<std::string> enumerate_displays(mem_type_e mem_type) {
    std::error_code ec;
    const auto status = std::filesystem::status("/dev/dri", ec);
    if (status.type() == std::filesystem::file_type::not_found || status.type() == std::filesystem::file_type::none) {
      QM_LOG(warning) << "Couldn't find /dev/dri, kmsgrab won't be enabled";
      return {};
    }
    if (!gbm::gbm_create_device) {
      QM_LOG(warning) << "libgbm not initialized";
      return {};
    }
    std::string encoder;
    std::string output_name;
    {
      std::shared_lock lock {config::config_lock};
      std::shared_lock fields {config::session_fields_mutex};
      encoder = config::video.encoder;
      output_name = config::video.output_name;
    }

    std::uint32_t counter = 0;
    std::vector<card_descriptor_t> cards;
    for (const auto &entry : std::filesystem::directory_iterator {"/dev/dri", ec}) {
      const auto file = entry.path().filename().string();
      if (!file.starts_with("card")) {
        continue;
      }
      card_t card;
      if (card.init(entry.path().c_str()) != 0) {
        continue;
      }
      if (mem_type == mem_type_e::cuda && !driver_supports_cuda_import(card.driver)) {
        QM_LOG(debug) << quoted(file) << " does not support CUDA framebuffer import";
        if (encoder != "nvenc" && encoder != "nvenc_legacy") {
          continue;
        }
        QM_LOG(warning) << "Using NVENC with your display connected to a different GPU may not work properly!";
      } else if (mem_type == mem_type_e::vaapi && card.driver.starts_with("nvidia-drm")) {
        QM_LOG(debug) << quoted(file) << " is an NVIDIA card, skipping for VAAPI";
        continue;
      }
      card_descriptor_t descriptor {file, {}};
      for (const auto &connector : get_connectors(card.fd)) {
        if (connector.crtc_id) {
          // A CRTC cloned onto two connectors keeps the first one.
          descriptor.crtc_to_monitor.try_emplace(connector.crtc_id, monitor_t {connector.type, connector.index, connector.name, std::nullopt, {}, 0, 0});
        }
      }
      scan_planes(card, descriptor.crtc_to_monitor, counter);
      cards.push_back(std::move(descriptor));
    }

    std::call_once(wayland_probe, [] {
      wl::display_handle_t probe;
      wayland_available = wl::connect_display(probe) == 0;
    });
    if (wayland_available) {
      correlate_wayland_outputs(cards, wl::list_monitors());
    }

    scan_t scan;
    scan.extents = desktop_extents(cards);
    scan.named_monitors = name_monitors(cards, output_name);
    scan.card_descriptors = std::move(cards);
    std::vector<std::string> names;
    for (const auto &m : scan.named_monitors) {
      names.push_back(m.name);
    }
    publish_scan(std::move(scan));
    return names;
  }

}  // namespace platf::kms
