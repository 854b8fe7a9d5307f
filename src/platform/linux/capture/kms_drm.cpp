// DRM object access for KMS capture.
#include "platform/linux/capture/kms_drm.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <linux/capability.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/capture/kms_capture_helper.h"
#include "platform/linux/scoped_capability.h"

namespace platf::kms {

  fb_t::~fb_t() {
    std::set<std::uint32_t> closed;
    for (auto handle : handles) {
      if (handle && closed.insert(handle).second) {
        drm_gem_close request {handle, 0};
        drmIoctl(fd, DRM_IOCTL_GEM_CLOSE, &request);
      }
    }
    if (fb) {
      drmModeFreeFB(fb);
    }
    if (fb2) {
      drmModeFreeFB2(fb2);
    }
  }

  namespace {
    std::mutex driver_name_mutex;
    driver_name_fn driver_name_seam;  // guarded by driver_name_mutex
  }  // namespace

  void set_driver_name_seam(driver_name_fn fn) {
    std::lock_guard lock {driver_name_mutex};
    driver_name_seam = std::move(fn);
  }

  bool refuse_without_atomic() {
    if (desktop_protocol != desktop_protocol_e::x11) {
      return false;
    }
    std::shared_lock lock {config::config_lock};
    return config::video.capture != "kms";
  }

  card_t::~card_t() {
    if (plane_res) {
      drmModeFreePlaneResources(plane_res);
    }
    if (helper) {
      helper->teardown();
      helper.reset();
    }
    if (fd >= 0) {
      close(fd);
    }
  }

  int card_t::init(const char *card_path) {
    path = card_path;
    auto scope = scoped_capability_t::raise(CAP_SYS_ADMIN);
    if (scope.state == scoped_capability_t::not_raised) {
      QM_LOG(error) << "Cannot safely raise the permitted KMS capability.";
      return -1;
    }
    fd = open(card_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      QM_LOG(error) << "Couldn't open: " << path << ": " << std::strerror(errno);
      return -1;
    }
    drmVersionPtr version = drmGetVersion(fd);
    if (!version || version->name_len < 1 || version->name_len > 128 || std::memchr(version->name, '\0', static_cast<std::size_t>(version->name_len))) {
      QM_LOG(error) << "Couldn't obtain a valid DRM driver identity for: " << path;
      if (version) {
        drmFreeVersion(version);
      }
      return -1;
    }
    driver.assign(version->name, static_cast<std::size_t>(version->name_len));
    {
      std::lock_guard lock {driver_name_mutex};
      if (driver_name_seam) {
        driver = driver_name_seam(path, driver);
      }
    }
    const int major = version->version_major;
    const int minor = version->version_minor;
    const int patch = version->version_patchlevel;
    drmFreeVersion(version);
    if (drmIsMaster(fd) && drmDropMaster(fd) != 0) {
      QM_LOG(error) << "Cannot release capture modesetting ownership on " << path;
      return -1;
    }
    if (scope.state == scoped_capability_t::not_permitted) {
      if (driver != "kestrabel_drm") {
        return -1;
      }
      auto started = kms_capture::start_helper(fd);
      if (!started) {
        QM_LOG(error) << "The private display capture helper is unavailable: " << std::strerror(errno);
        return -1;
      }
      helper = std::move(started);
    }
    QM_LOG(info) << path << " -> " << driver << ' ' << major << '.' << minor << '.' << patch;
    if (drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0) {
      QM_LOG(error) << "GPU driver doesn't support universal planes: " << path;
      return -1;
    }
    if (drmSetClientCap(fd, DRM_CLIENT_CAP_ATOMIC, 1) != 0) {
      QM_LOG(warning) << "GPU driver doesn't support atomic mode-setting: " << path;
      if (refuse_without_atomic()) {
        QM_LOG(info) << "Avoiding KMS capture under X11 due to lack of atomic mode-setting";
        return -1;
      }
      QM_LOG(warning) << "Cursor capture may fail without atomic mode-setting support!";
    }
    if (plane_res) {
      drmModeFreePlaneResources(plane_res);
    }
    plane_res = drmModeGetPlaneResources(fd);
    if (!plane_res) {
      QM_LOG(error) << "Couldn't get drm plane resources";
      return -1;
    }
    return 0;
  }

  std::vector<connector_t> get_connectors(int card_fd) {
    std::vector<connector_t> result;
    drmModeResPtr res = drmModeGetResources(card_fd);
    if (!res) {
      QM_LOG(error) << "Couldn't get connector resources";
      return result;
    }
    for (int i = 0; i < res->count_connectors; ++i) {
      drmModeConnectorPtr c = drmModeGetConnectorCurrent(card_fd, res->connectors[i]);
      if (!c) {
        QM_LOG(error) << "Couldn't get drm connector [" << res->connectors[i] << "]: " << std::strerror(errno);
        continue;
      }
      connector_t entry;
      entry.type = c->connector_type;
      entry.index = c->connector_type_id;
      const char *type_name = drmModeGetConnectorTypeName(c->connector_type);
      entry.name = std::string {type_name ? type_name : "Unknown"} + '-' + std::to_string(c->connector_type_id);
      entry.connector_id = c->connector_id;
      entry.connected = c->connection == DRM_MODE_CONNECTED;
      if (c->encoder_id) {
        if (drmModeEncoderPtr e = drmModeGetEncoder(card_fd, c->encoder_id)) {
          entry.crtc_id = e->crtc_id;
          drmModeFreeEncoder(e);
        }
      }
      drmModeFreeConnector(c);
      result.push_back(std::move(entry));
    }
    drmModeFreeResources(res);
    return result;
  }

  std::vector<std::pair<std::string, std::uint64_t>> get_properties(int card_fd, std::uint32_t id, std::uint32_t type) {
    std::vector<std::pair<std::string, std::uint64_t>> result;
    drmModeObjectPropertiesPtr props = drmModeObjectGetProperties(card_fd, id, type);
    if (!props) {
      return result;
    }
    for (std::uint32_t i = 0; i < props->count_props; ++i) {
      drmModePropertyPtr p = drmModeGetProperty(card_fd, props->props[i]);
      // Unreadable metadata never matches a name.
      result.emplace_back(p ? p->name : "", props->prop_values[i]);
      if (p) {
        drmModeFreeProperty(p);
      }
    }
    drmModeFreeObjectProperties(props);
    return result;
  }

  bool is_cursor_plane(int card_fd, std::uint32_t plane_id) {
    for (const auto &[name, value] : get_properties(card_fd, plane_id, DRM_MODE_OBJECT_PLANE)) {
      if (name == "type") {
        return value == DRM_PLANE_TYPE_CURSOR;
      }
    }
    return false;
  }

  bool driver_supports_cuda_import(std::string_view driver) {
    return driver.starts_with("nvidia-drm") || driver == "kestrabel_drm";
  }

  namespace {
    std::unique_ptr<fb_t> read_through_helper(const card_t &card, const drmModePlane *plane) {
      kms_capture::request_t q;
      q.kind = kms_capture::read_framebuffer;
      q.crtc_id = plane->crtc_id;
      q.plane_id = plane->plane_id;
      q.fb_id = plane->fb_id;
      kms_capture::reply_bytes_t reply;
      std::vector<int> fds;
      if (card.helper->transact(kms_capture::encode(q), reply, fds) != 0) {
        return nullptr;
      }
      auto record = std::make_unique<fb_t>();
      record->fd = card.fd;
      record->fb_id = plane->fb_id;
      record->width = kms_capture::read_u32(reply, 44);
      record->height = kms_capture::read_u32(reply, 48);
      record->pixel_format = kms_capture::read_u32(reply, 52);
      record->modifier = kms_capture::read_u64(reply, 56);
      bool imported = true;
      for (std::size_t i = 0; i < fds.size() && i < 4; ++i) {
        record->pitches[i] = kms_capture::read_u32(reply, 84 + 4 * i);
        record->offsets[i] = kms_capture::read_u32(reply, 100 + 4 * i);
        if (imported && drmPrimeFDToHandle(card.fd, fds[i], &record->handles[i]) != 0) {
          imported = false;
        }
      }
      for (int fd : fds) {
        close(fd);
      }
      return imported ? std::move(record) : nullptr;
    }
  }  // namespace

  int prime_handle_to_fd(int card_fd, std::uint32_t handle) {
    int fd = -1;
    return drmPrimeHandleToFD(card_fd, handle, DRM_CLOEXEC, &fd) == 0 ? fd : -1;
  }

  std::optional<std::vector<std::uint8_t>> read_blob(int card_fd, std::uint64_t blob_id) {
    drmModePropertyBlobPtr blob = drmModeGetPropertyBlob(card_fd, static_cast<std::uint32_t>(blob_id));
    if (!blob) {
      return std::nullopt;
    }
    const auto *bytes = static_cast<const std::uint8_t *>(blob->data);
    std::vector<std::uint8_t> out {bytes, bytes + blob->length};
    drmModeFreePropertyBlob(blob);
    return out;
  }

  std::unique_ptr<fb_t> read_framebuffer(const card_t &card, const drmModePlane *plane) {
    if (card.helper) {
      return read_through_helper(card, plane);
    }
    auto record = std::make_unique<fb_t>();
    record->fd = card.fd;
    record->fb_id = plane->fb_id;
    {
      auto scope = scoped_capability_t::raise(CAP_SYS_ADMIN);
      if (scope.state != scoped_capability_t::raised) {
        QM_LOG(error) << "Cannot inspect a KMS framebuffer because CAP_SYS_ADMIN "
                      << (scope.state == scoped_capability_t::not_permitted ? "is not permitted" : "could not be raised safely");
        return nullptr;
      }
      record->fb2 = drmModeGetFB2(card.fd, plane->fb_id);
      if (!record->fb2) {
        record->fb = drmModeGetFB(card.fd, plane->fb_id);
      }
    }
    if (auto *fb2 = record->fb2) {
      record->width = fb2->width;
      record->height = fb2->height;
      record->pixel_format = fb2->pixel_format;
      record->modifier = fb2->flags & DRM_MODE_FB_MODIFIERS ? fb2->modifier : 0x00FFFFFFFFFFFFFFull;
      for (int i = 0; i < 4; ++i) {
        record->handles[i] = fb2->handles[i];
        record->pitches[i] = fb2->pitches[i];
        record->offsets[i] = fb2->offsets[i];
      }
      return record;
    }
    if (auto *fb = record->fb) {
      record->width = fb->width;
      record->height = fb->height;
      record->pixel_format = 0x34325258;  // XR24
      record->handles[0] = fb->handle;
      record->pitches[0] = fb->pitch;
      return record;
    }
    return nullptr;
  }

}  // namespace platf::kms
