#include "kms_device/scanout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <drm_fourcc.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kms_device {

  std::vector<std::uint8_t> pattern_bgra(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> bgra(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = pattern_pixel(x, y);
        std::memcpy(&bgra[(std::size_t(y) * width + x) * 4], &pixel, 4);
      }
    }
    return bgra;
  }

  namespace {
    std::uint64_t plane_type(int fd, std::uint32_t plane_id) {
      std::uint64_t type = ~0ull;
      drmModeObjectPropertiesPtr props = drmModeObjectGetProperties(fd, plane_id, DRM_MODE_OBJECT_PLANE);
      for (std::uint32_t i = 0; props && i < props->count_props; ++i) {
        drmModePropertyPtr p = drmModeGetProperty(fd, props->props[i]);
        if (p && std::strcmp(p->name, "type") == 0) {
          type = props->prop_values[i];
        }
        drmModeFreeProperty(p);
      }
      drmModeFreeObjectProperties(props);
      return type;
    }

    std::string failed(const char *what) {
      return std::string {what} + ": " + std::strerror(errno);
    }

    std::uint32_t primary_at(std::uint32_t x, std::uint32_t y) {
      return pattern_pixel(x, y);
    }

    std::uint32_t cursor_at(std::uint32_t x, std::uint32_t y) {
      return cursor_pixel(static_cast<int>(x), static_cast<int>(y));
    }
  }  // namespace

  scanout_t::scanout_t(const std::string &driver) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator {"/dev/dri", ec}) {
      if (!entry.path().filename().string().starts_with("card")) {
        continue;
      }
      const int candidate = open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
      if (candidate < 0) {
        continue;
      }
      drmVersionPtr version = drmGetVersion(candidate);
      const bool match = version && driver == std::string {version->name, static_cast<std::size_t>(version->name_len)};
      drmFreeVersion(version);
      if (match) {
        fd = candidate;
        path = entry.path().string();
        break;
      }
      close(candidate);
    }
    if (fd < 0) {
      error = "no " + driver + " card under /dev/dri";
      return;
    }
    if (drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1) != 0) {
      error = failed("universal planes");
      return;
    }
    drmModeResPtr res = drmModeGetResources(fd);
    if (!res) {
      error = failed("resources");
      return;
    }
    drmModeConnectorPtr connector = nullptr;
    for (int i = 0; i < res->count_connectors && !connector; ++i) {
      drmModeConnectorPtr c = drmModeGetConnector(fd, res->connectors[i]);
      if (c && c->connection == DRM_MODE_CONNECTED && c->count_modes > 0) {
        connector = c;
      } else {
        drmModeFreeConnector(c);
      }
    }
    if (!connector) {
      drmModeFreeResources(res);
      error = "no connected connector";
      return;
    }
    connector_name = std::string {drmModeGetConnectorTypeName(connector->connector_type)} + '-' + std::to_string(connector->connector_type_id);
    drmModeModeInfo mode = connector->modes[0];
    for (int i = 0; i < connector->count_modes; ++i) {
      if (connector->modes[i].type & DRM_MODE_TYPE_PREFERRED) {
        mode = connector->modes[i];
        break;
      }
    }
    int crtc_index = -1;
    for (int e = 0; e < connector->count_encoders && crtc_index < 0; ++e) {
      drmModeEncoderPtr encoder = drmModeGetEncoder(fd, connector->encoders[e]);
      for (int c = 0; encoder && c < res->count_crtcs; ++c) {
        if (encoder->possible_crtcs & (1u << c)) {
          crtc_index = c;
          break;
        }
      }
      drmModeFreeEncoder(encoder);
    }
    if (crtc_index < 0) {
      drmModeFreeConnector(connector);
      drmModeFreeResources(res);
      error = "no CRTC for the connector";
      return;
    }
    crtc_id = res->crtcs[crtc_index];
    drmModeFreeResources(res);

    if (drmModePlaneResPtr planes = drmModeGetPlaneResources(fd)) {
      for (std::uint32_t i = 0; i < planes->count_planes; ++i) {
        drmModePlanePtr plane = drmModeGetPlane(fd, planes->planes[i]);
        if (plane && (plane->possible_crtcs & (1u << crtc_index))) {
          const auto type = plane_type(fd, plane->plane_id);
          if (type == DRM_PLANE_TYPE_PRIMARY && !primary_plane_id) {
            primary_plane_id = plane->plane_id;
          } else if (type == DRM_PLANE_TYPE_CURSOR && !cursor_plane_id) {
            cursor_plane_id = plane->plane_id;
          } else if (type == DRM_PLANE_TYPE_OVERLAY && !overlay_plane_id) {
            overlay_plane_id = plane->plane_id;
          }
        }
        drmModeFreePlane(plane);
      }
      drmModeFreePlaneResources(planes);
    }

    width = mode.hdisplay;
    height = mode.vdisplay;
    if (!make_dumb(width, height, DRM_FORMAT_XRGB8888, primary_, primary_at) ||
        !make_dumb(cursor_side, cursor_side, DRM_FORMAT_ARGB8888, cursor_, cursor_at)) {
      drmModeFreeConnector(connector);
      return;
    }
    std::uint32_t connector_id = connector->connector_id;
    if (drmModeSetCrtc(fd, crtc_id, primary_.fb_id, 0, 0, &connector_id, 1, &mode) != 0) {
      error = failed("set CRTC");
    }
    drmModeFreeConnector(connector);
  }

  scanout_t::~scanout_t() {
    if (fd < 0) {
      return;
    }
    if (crtc_id) {
      hide_cursor();
      if (overlay_plane_id) {
        drmModeSetPlane(fd, overlay_plane_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
      }
      drmModeSetCrtc(fd, crtc_id, 0, 0, 0, nullptr, 0, nullptr);
    }
    free_dumb(cursor_);
    free_dumb(primary_);
    close(fd);
  }

  bool scanout_t::show_cursor(int x, int y) {
    if (!cursor_plane_id) {
      error = "no cursor plane";
      return false;
    }
    const auto side = static_cast<std::uint32_t>(cursor_side);
    if (drmModeSetPlane(fd, cursor_plane_id, crtc_id, cursor_.fb_id, 0, x, y, side, side, 0, 0, side << 16, side << 16) != 0) {
      error = failed("cursor plane");
      return false;
    }
    return true;
  }

  bool scanout_t::show_overlay() {
    if (!overlay_plane_id) {
      error = "no overlay plane";
      return false;
    }
    const auto side = static_cast<std::uint32_t>(cursor_side);
    if (drmModeSetPlane(fd, overlay_plane_id, crtc_id, cursor_.fb_id, 0, 10, 10, side, side, 0, 0, side << 16, side << 16) != 0) {
      error = failed("overlay plane");
      return false;
    }
    return true;
  }

  bool scanout_t::hide_cursor() {
    return cursor_plane_id && drmModeSetPlane(fd, cursor_plane_id, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) == 0;
  }

  bool scanout_t::make_dumb(std::uint32_t w, std::uint32_t h, std::uint32_t format, dumb_t &out, std::uint32_t (*pixel)(std::uint32_t, std::uint32_t)) {
    drm_mode_create_dumb create {};
    create.width = w;
    create.height = h;
    create.bpp = 32;
    if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
      error = failed("create dumb buffer");
      return false;
    }
    out.handle = create.handle;
    out.pitch = create.pitch;
    out.size = create.size;
    drm_mode_map_dumb map {};
    map.handle = create.handle;
    if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
      error = failed("map dumb buffer");
      return false;
    }
    void *pixels = mmap(nullptr, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(map.offset));
    if (pixels == MAP_FAILED) {
      error = failed("mmap dumb buffer");
      return false;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      auto *row = reinterpret_cast<std::uint32_t *>(static_cast<std::uint8_t *>(pixels) + std::size_t {y} * create.pitch);
      for (std::uint32_t x = 0; x < w; ++x) {
        row[x] = pixel(x, y);
      }
    }
    munmap(pixels, create.size);
    const std::uint32_t handles[4] {create.handle};
    const std::uint32_t pitches[4] {create.pitch};
    const std::uint32_t offsets[4] {};
    if (drmModeAddFB2(fd, w, h, format, handles, pitches, offsets, &out.fb_id, 0) != 0) {
      error = failed("add framebuffer");
      return false;
    }
    return true;
  }

  void scanout_t::free_dumb(dumb_t &b) {
    if (b.fb_id) {
      drmModeRmFB(fd, b.fb_id);
    }
    if (b.handle) {
      drm_mode_destroy_dumb destroy {};
      destroy.handle = b.handle;
      drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
    b = {};
  }

}  // namespace kms_device
