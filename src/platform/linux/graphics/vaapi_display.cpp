// libva queries for the VAAPI choices, and the render node check.
#include "platform/linux/graphics/vaapi_display.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <va/va.h>
#include <va/va_drm.h>

#include "foundation/logging.h"

namespace va {

  display_queries_t queries_for(void *display) {
    const VADisplay dpy = display;
    display_queries_t q;
    q.profiles = [dpy]() -> display_queries_t::list_t {
      std::vector<VAProfile> profiles(std::size_t(std::max(vaMaxNumProfiles(dpy), 0)));
      int count = 0;
      if (const auto status = vaQueryConfigProfiles(dpy, profiles.data(), &count); status != VA_STATUS_SUCCESS) {
        return std::string {vaErrorStr(status)};
      }
      return std::vector<int>(profiles.begin(), profiles.begin() + count);
    };
    q.entrypoints = [dpy](int profile) -> display_queries_t::list_t {
      std::vector<VAEntrypoint> entrypoints(std::size_t(std::max(vaMaxNumEntrypoints(dpy), 0)));
      int count = 0;
      if (const auto status = vaQueryConfigEntrypoints(dpy, VAProfile(profile), entrypoints.data(), &count); status != VA_STATUS_SUCCESS) {
        return std::string {vaErrorStr(status)};
      }
      return std::vector<int>(entrypoints.begin(), entrypoints.begin() + count);
    };
    q.vendor = [dpy] {
      const char *vendor = vaQueryVendorString(dpy);
      return std::string {vendor ? vendor : ""};
    };
    q.attribute = [dpy](int profile, int entrypoint, int type) -> std::optional<unsigned> {
      VAConfigAttrib attrib {VAConfigAttribType(type), 0};
      if (vaGetConfigAttributes(dpy, VAProfile(profile), VAEntrypoint(entrypoint), &attrib, 1) != VA_STATUS_SUCCESS || attrib.value == VA_ATTRIB_NOT_SUPPORTED) {
        return std::nullopt;
      }
      return attrib.value;
    };
    return q;
  }

  namespace {
    std::atomic<int (*)()> hevc_mode_source {nullptr};
  }  // namespace

  int active_hevc_mode() {
    const auto source = hevc_mode_source.load();
    return source ? source() : 0;
  }

  void set_hevc_mode_source(int (*source)()) {
    hevc_mode_source = source;
  }

  bool supports_required_profiles(int render_fd, int hevc_mode) {
    const VADisplay dpy = vaGetDisplayDRM(render_fd);
    if (!dpy) {
      std::error_code ec;
      const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(render_fd), ec);
      QM_LOG(error) << "Couldn't open a va display from DRM with device: " << path.string();
      return false;
    }
    int major = 0;
    int minor = 0;
    bool supported = false;
    if (const auto status = vaInitialize(dpy, &major, &minor); status != VA_STATUS_SUCCESS) {
      QM_LOG(error) << "Couldn't initialize va display: " << vaErrorStr(status);
    } else {
      supported = supports_profiles(queries_for(dpy), hevc_mode);
    }
    vaTerminate(dpy);
    return supported;
  }

}  // namespace va
