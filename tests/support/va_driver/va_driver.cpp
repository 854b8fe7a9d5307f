// A VA driver of the tests' own, loaded by libva through LIBVA_DRIVER_NAME
// and LIBVA_DRIVERS_PATH. It encodes nothing: it answers the queries the
// host's VAAPI devices make from a script in the environment, and its
// surfaces are dumb buffers of the DRM device libva was opened on, exported
// as one object in two layers (luma, then the chroma pairs), so a test can
// read back what the host drew into them.
//
// Script (all optional):
//   QUILLMERE_TEST_VA_PROFILES     "profile:entrypoint,entrypoint;..." (default "6:6;7:6;17:6;18:6")
//   QUILLMERE_TEST_VA_VENDOR       vendor string
//   QUILLMERE_TEST_VA_RATE_CONTROL rate-control bits (default VBR | CBR)
//   QUILLMERE_TEST_VA_MAX_SLICES   slice maximum (default: not reported)
//   QUILLMERE_TEST_VA_LAYERS       layers an export reports (default 2)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <xf86drm.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <drm_fourcc.h>
#include <va/va.h>
#include <va/va_backend.h>
#include <va/va_drmcommon.h>

namespace {

  struct profile_t {
    int profile;
    std::vector<int> entrypoints;
  };

  struct surface_t {
    std::uint32_t handle = 0;
    std::uint32_t pitch = 0;
    std::uint64_t size = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned rt_format = 0;
  };

  struct driver_t {
    int fd = -1;
    std::string vendor = "quillmere test VA driver";
    std::vector<profile_t> profiles;
    unsigned rate_control = VA_RC_VBR | VA_RC_CBR;
    unsigned max_slices = VA_ATTRIB_NOT_SUPPORTED;
    unsigned layers = 2;
    std::mutex lock;
    std::map<VASurfaceID, surface_t> surfaces;
    VASurfaceID next_surface = 1;
    VAConfigID next_config = 1;
  };

  driver_t &state(VADriverContextP ctx) {
    return *static_cast<driver_t *>(ctx->pDriverData);
  }

  std::vector<profile_t> parse_profiles(const char *text) {
    std::vector<profile_t> out;
    std::stringstream all {text};
    std::string item;
    while (std::getline(all, item, ';')) {
      const auto colon = item.find(':');
      if (colon == std::string::npos) {
        continue;
      }
      profile_t p {std::atoi(item.substr(0, colon).c_str()), {}};
      std::stringstream entries {item.substr(colon + 1)};
      std::string entry;
      while (std::getline(entries, entry, ',')) {
        p.entrypoints.push_back(std::atoi(entry.c_str()));
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  const profile_t *find_profile(driver_t &d, VAProfile profile) {
    for (const auto &p : d.profiles) {
      if (p.profile == profile) {
        return &p;
      }
    }
    return nullptr;
  }

  // Every entry libva may call: the ones this driver does not serve answer
  // "unimplemented".
  template<typename F>
  struct unimplemented;

  template<typename... A>
  struct unimplemented<VAStatus (*)(A...)> {
    static VAStatus call(A...) { return VA_STATUS_ERROR_UNIMPLEMENTED; }
  };

  template<typename F>
  void stub(F &slot) {
    slot = &unimplemented<F>::call;
  }

  VAStatus terminate(VADriverContextP ctx) {
    auto *d = &state(ctx);
    for (auto &[id, s] : d->surfaces) {
      drm_mode_destroy_dumb destroy {s.handle};
      drmIoctl(d->fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
    }
    delete d;
    ctx->pDriverData = nullptr;
    return VA_STATUS_SUCCESS;
  }

  VAStatus query_profiles(VADriverContextP ctx, VAProfile *list, int *count) {
    auto &d = state(ctx);
    *count = 0;
    for (const auto &p : d.profiles) {
      list[(*count)++] = VAProfile(p.profile);
    }
    return VA_STATUS_SUCCESS;
  }

  VAStatus query_entrypoints(VADriverContextP ctx, VAProfile profile, VAEntrypoint *list, int *count) {
    const auto *p = find_profile(state(ctx), profile);
    if (!p) {
      return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    }
    *count = 0;
    for (int e : p->entrypoints) {
      list[(*count)++] = VAEntrypoint(e);
    }
    return VA_STATUS_SUCCESS;
  }

  VAStatus get_config_attributes(VADriverContextP ctx, VAProfile profile, VAEntrypoint, VAConfigAttrib *list, int count) {
    auto &d = state(ctx);
    if (!find_profile(d, profile)) {
      return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    }
    for (int i = 0; i < count; ++i) {
      switch (list[i].type) {
        case VAConfigAttribRTFormat:
          list[i].value = VA_RT_FORMAT_YUV420 | VA_RT_FORMAT_YUV420_10;
          break;
        case VAConfigAttribRateControl:
          list[i].value = d.rate_control;
          break;
        case VAConfigAttribEncMaxSlices:
          list[i].value = d.max_slices;
          break;
        default:
          list[i].value = VA_ATTRIB_NOT_SUPPORTED;
      }
    }
    return VA_STATUS_SUCCESS;
  }

  VAStatus create_config(VADriverContextP ctx, VAProfile profile, VAEntrypoint, VAConfigAttrib *, int, VAConfigID *id) {
    auto &d = state(ctx);
    if (!find_profile(d, profile)) {
      return VA_STATUS_ERROR_UNSUPPORTED_PROFILE;
    }
    std::lock_guard lock {d.lock};
    *id = d.next_config++;
    return VA_STATUS_SUCCESS;
  }

  VAStatus destroy_config(VADriverContextP, VAConfigID) {
    return VA_STATUS_SUCCESS;
  }

  // One dumb buffer holds the luma rows and, below them, the chroma rows.
  VAStatus create_surfaces2(VADriverContextP ctx, unsigned format, unsigned width, unsigned height, VASurfaceID *ids, unsigned count, VASurfaceAttrib *, unsigned) {
    auto &d = state(ctx);
    if (format != VA_RT_FORMAT_YUV420 && format != VA_RT_FORMAT_YUV420_10) {
      return VA_STATUS_ERROR_UNSUPPORTED_RT_FORMAT;
    }
    std::lock_guard lock {d.lock};
    for (unsigned i = 0; i < count; ++i) {
      drm_mode_create_dumb create {};
      create.width = width;
      create.height = height + (height + 1) / 2;
      create.bpp = format == VA_RT_FORMAT_YUV420 ? 8 : 16;
      if (drmIoctl(d.fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
      }
      const VASurfaceID id = d.next_surface++;
      d.surfaces[id] = {create.handle, create.pitch, create.size, width, height, format};
      ids[i] = id;
    }
    return VA_STATUS_SUCCESS;
  }

  VAStatus create_surfaces(VADriverContextP ctx, int width, int height, int format, int count, VASurfaceID *ids) {
    return create_surfaces2(ctx, unsigned(format), unsigned(width), unsigned(height), ids, unsigned(count), nullptr, 0);
  }

  VAStatus destroy_surfaces(VADriverContextP ctx, VASurfaceID *ids, int count) {
    auto &d = state(ctx);
    std::lock_guard lock {d.lock};
    for (int i = 0; i < count; ++i) {
      auto it = d.surfaces.find(ids[i]);
      if (it == d.surfaces.end()) {
        return VA_STATUS_ERROR_INVALID_SURFACE;
      }
      drm_mode_destroy_dumb destroy {it->second.handle};
      drmIoctl(d.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
      d.surfaces.erase(it);
    }
    return VA_STATUS_SUCCESS;
  }

  VAStatus sync_surface(VADriverContextP, VASurfaceID) {
    return VA_STATUS_SUCCESS;
  }

  VAStatus query_image_formats(VADriverContextP, VAImageFormat *list, int *count) {
    list[0] = {VA_FOURCC_NV12, VA_LSB_FIRST, 12, 0, 0, 0, 0, 0, {}};
    list[1] = {VA_FOURCC_P010, VA_LSB_FIRST, 24, 0, 0, 0, 0, 0, {}};
    *count = 2;
    return VA_STATUS_SUCCESS;
  }

  VAStatus query_subpicture_formats(VADriverContextP, VAImageFormat *, unsigned *, unsigned *count) {
    *count = 0;
    return VA_STATUS_SUCCESS;
  }

  VAStatus query_display_attributes(VADriverContextP, VADisplayAttribute *, int *count) {
    *count = 0;
    return VA_STATUS_SUCCESS;
  }

  VAStatus export_surface(VADriverContextP ctx, VASurfaceID id, std::uint32_t mem_type, std::uint32_t flags, void *out) {
    auto &d = state(ctx);
    if (mem_type != VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2) {
      return VA_STATUS_ERROR_UNSUPPORTED_MEMORY_TYPE;
    }
    std::lock_guard lock {d.lock};
    const auto it = d.surfaces.find(id);
    if (it == d.surfaces.end()) {
      return VA_STATUS_ERROR_INVALID_SURFACE;
    }
    const auto &s = it->second;
    int fd = -1;
    const int access = (flags & VA_EXPORT_SURFACE_WRITE_ONLY) ? DRM_RDWR : 0;
    if (drmPrimeHandleToFD(d.fd, s.handle, DRM_CLOEXEC | access, &fd) != 0) {
      return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    const bool ten_bit = s.rt_format == VA_RT_FORMAT_YUV420_10;
    auto &desc = *static_cast<VADRMPRIMESurfaceDescriptor *>(out);
    desc = {};
    desc.fourcc = ten_bit ? VA_FOURCC_P010 : VA_FOURCC_NV12;
    desc.width = s.width;
    desc.height = s.height;
    desc.num_objects = 1;
    desc.objects[0].fd = fd;
    desc.objects[0].size = static_cast<std::uint32_t>(s.size);
    desc.objects[0].drm_format_modifier = DRM_FORMAT_MOD_LINEAR;
    desc.num_layers = d.layers;
    const std::uint32_t formats[2] {ten_bit ? DRM_FORMAT_R16 : DRM_FORMAT_R8, ten_bit ? DRM_FORMAT_GR1616 : DRM_FORMAT_GR88};
    for (unsigned l = 0; l < std::min(d.layers, 4u); ++l) {
      desc.layers[l].drm_format = formats[l % 2];
      desc.layers[l].num_planes = 1;
      desc.layers[l].object_index[0] = 0;
      desc.layers[l].offset[0] = l == 0 ? 0 : s.pitch * s.height;
      desc.layers[l].pitch[0] = s.pitch;
    }
    return VA_STATUS_SUCCESS;
  }

  void fill_vtable(VADriverVTable &v) {
    stub(v.vaTerminate);
    stub(v.vaQueryConfigProfiles);
    stub(v.vaQueryConfigEntrypoints);
    stub(v.vaGetConfigAttributes);
    stub(v.vaCreateConfig);
    stub(v.vaDestroyConfig);
    stub(v.vaQueryConfigAttributes);
    stub(v.vaCreateSurfaces);
    stub(v.vaDestroySurfaces);
    stub(v.vaCreateContext);
    stub(v.vaDestroyContext);
    stub(v.vaCreateBuffer);
    stub(v.vaBufferSetNumElements);
    stub(v.vaMapBuffer);
    stub(v.vaUnmapBuffer);
    stub(v.vaDestroyBuffer);
    stub(v.vaBeginPicture);
    stub(v.vaRenderPicture);
    stub(v.vaEndPicture);
    stub(v.vaSyncSurface);
    stub(v.vaQuerySurfaceStatus);
    stub(v.vaQuerySurfaceError);
    stub(v.vaPutSurface);
    stub(v.vaQueryImageFormats);
    stub(v.vaCreateImage);
    stub(v.vaDeriveImage);
    stub(v.vaDestroyImage);
    stub(v.vaSetImagePalette);
    stub(v.vaGetImage);
    stub(v.vaPutImage);
    stub(v.vaQuerySubpictureFormats);
    stub(v.vaCreateSubpicture);
    stub(v.vaDestroySubpicture);
    stub(v.vaSetSubpictureImage);
    stub(v.vaSetSubpictureChromakey);
    stub(v.vaSetSubpictureGlobalAlpha);
    stub(v.vaAssociateSubpicture);
    stub(v.vaDeassociateSubpicture);
    stub(v.vaQueryDisplayAttributes);
    stub(v.vaGetDisplayAttributes);
    stub(v.vaSetDisplayAttributes);
    stub(v.vaBufferInfo);
    stub(v.vaLockSurface);
    stub(v.vaUnlockSurface);
    stub(v.vaGetSurfaceAttributes);
    stub(v.vaCreateSurfaces2);
    stub(v.vaQuerySurfaceAttributes);
    stub(v.vaAcquireBufferHandle);
    stub(v.vaReleaseBufferHandle);
    stub(v.vaCreateMFContext);
    stub(v.vaMFAddContext);
    stub(v.vaMFReleaseContext);
    stub(v.vaMFSubmit);
    stub(v.vaCreateBuffer2);
    stub(v.vaQueryProcessingRate);
    stub(v.vaExportSurfaceHandle);
    stub(v.vaSyncSurface2);
    stub(v.vaSyncBuffer);
    stub(v.vaCopy);

    v.vaTerminate = terminate;
    v.vaQueryConfigProfiles = query_profiles;
    v.vaQueryConfigEntrypoints = query_entrypoints;
    v.vaGetConfigAttributes = get_config_attributes;
    v.vaCreateConfig = create_config;
    v.vaDestroyConfig = destroy_config;
    v.vaCreateSurfaces = create_surfaces;
    v.vaCreateSurfaces2 = create_surfaces2;
    v.vaDestroySurfaces = destroy_surfaces;
    v.vaSyncSurface = sync_surface;
    v.vaQueryImageFormats = query_image_formats;
    v.vaQuerySubpictureFormats = query_subpicture_formats;
    v.vaQueryDisplayAttributes = query_display_attributes;
    v.vaExportSurfaceHandle = export_surface;
  }

}  // namespace

extern "C" __attribute__((visibility("default"))) VAStatus __vaDriverInit_1_17(VADriverContextP ctx) {
  auto *drm = static_cast<drm_state *>(ctx->drm_state);
  if (!drm || drm->fd < 0) {
    return VA_STATUS_ERROR_INVALID_DISPLAY;
  }
  auto *d = new driver_t;
  d->fd = drm->fd;
  d->profiles = parse_profiles(std::getenv("QUILLMERE_TEST_VA_PROFILES") ? std::getenv("QUILLMERE_TEST_VA_PROFILES") : "6:6;7:6;17:6;18:6");
  if (const char *v = std::getenv("QUILLMERE_TEST_VA_VENDOR")) {
    d->vendor = v;
  }
  if (const char *v = std::getenv("QUILLMERE_TEST_VA_RATE_CONTROL")) {
    d->rate_control = unsigned(std::strtoul(v, nullptr, 0));
  }
  if (const char *v = std::getenv("QUILLMERE_TEST_VA_MAX_SLICES")) {
    d->max_slices = unsigned(std::strtoul(v, nullptr, 0));
  }
  if (const char *v = std::getenv("QUILLMERE_TEST_VA_LAYERS")) {
    d->layers = unsigned(std::strtoul(v, nullptr, 0));
  }
  ctx->pDriverData = d;
  ctx->max_profiles = 16;
  ctx->max_entrypoints = 8;
  ctx->max_attributes = 8;
  ctx->max_image_formats = 2;
  ctx->max_subpic_formats = 1;
  ctx->max_display_attributes = 1;
  ctx->str_vendor = d->vendor.c_str();
  fill_vtable(*ctx->vtable);
  return VA_STATUS_SUCCESS;
}
