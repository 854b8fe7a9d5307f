// Our stand-in of the CUDA driver library (libcuda.so.1), written from the
// driver API as nv-codec-headers declares it: every entry point its loader
// requires, plus cuDeviceGetPCIBusId. Device memory is host memory, copies
// happen at once (streams and events only exist), one device and one primary
// context. Results can be scripted per entry point (cuda_stub.h).
#include "cuda_stub/cuda_stub.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <set>
#include <type_traits>
#include <vector>

#include <ffnvcodec/dynlink_cuda.h>

#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

  cuda_stub::control_t control;

  // Counts the call; the scripted result, or 0 to go on.
  int hook(const char *name) {
    std::lock_guard lk {control.mutex};
    ++control.calls[name];
    auto it = control.failures.find(name);
    return it == control.failures.end() ? 0 : it->second;
  }

  struct context_t {
    int token;
  };

  context_t created_context {1};
  context_t primary_context {2};
  thread_local std::vector<CUcontext> context_stack;

  struct array_t {
    std::size_t width;
    std::size_t height;
    std::size_t element_bytes;
    std::vector<std::uint8_t> data;

    std::size_t pitch() const { return width * element_bytes; }
  };

  struct stream_t {
    unsigned flags;
  };

  struct event_t {
    unsigned flags;
  };

  std::size_t format_bytes(CUarray_format format) {
    switch (format) {
      case CU_AD_FORMAT_UNSIGNED_INT8:
      case CU_AD_FORMAT_SIGNED_INT8:
        return 1;
      case CU_AD_FORMAT_UNSIGNED_INT16:
      case CU_AD_FORMAT_SIGNED_INT16:
      case CU_AD_FORMAT_HALF:
        return 2;
      default:
        return 4;
    }
  }

  // The first byte of row `y`, column `x_bytes` of one side of a 2-D copy,
  // with the side's pitch; null when it does not describe memory.
  std::uint8_t *resolve(CUmemorytype type, const void *host, CUdeviceptr device, CUarray array, std::size_t pitch, std::size_t x_bytes, std::size_t y, std::size_t width_bytes, std::size_t height, std::size_t &pitch_out) {
    std::uint8_t *base = nullptr;
    switch (type) {
      case CU_MEMORYTYPE_HOST:
        base = static_cast<std::uint8_t *>(const_cast<void *>(host));
        pitch_out = pitch;
        break;
      case CU_MEMORYTYPE_DEVICE:
        base = reinterpret_cast<std::uint8_t *>(device);
        pitch_out = pitch;
        break;
      case CU_MEMORYTYPE_ARRAY: {
        auto *a = reinterpret_cast<array_t *>(array);
        if (!a || x_bytes + width_bytes > a->pitch() || y + height > a->height) {
          return nullptr;
        }
        base = a->data.data();
        pitch_out = a->pitch();
        break;
      }
      default:
        return nullptr;
    }
    if (!base || pitch_out < width_bytes) {
      return nullptr;
    }
    return base + y * pitch_out + x_bytes;
  }

  CUresult copy_2d(const CUDA_MEMCPY2D *c) {
    if (!c) {
      return CUresult(1);
    }
    std::size_t src_pitch = 0;
    std::size_t dst_pitch = 0;
    auto *src = resolve(c->srcMemoryType, c->srcHost, c->srcDevice, c->srcArray, c->srcPitch, c->srcXInBytes, c->srcY, c->WidthInBytes, c->Height, src_pitch);
    auto *dst = resolve(c->dstMemoryType, c->dstHost, c->dstDevice, c->dstArray, c->dstPitch, c->dstXInBytes, c->dstY, c->WidthInBytes, c->Height, dst_pitch);
    if (!src || !dst) {
      return CUresult(1);  // CUDA_ERROR_INVALID_VALUE
    }
    for (std::size_t row = 0; row < c->Height; ++row) {
      std::memmove(dst + row * dst_pitch, src + row * src_pitch, c->WidthInBytes);
    }
    return CUDA_SUCCESS;
  }

  struct error_text_t {
    int code;
    const char *name;
    const char *text;
  };

  constexpr error_text_t error_texts[] {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {219, "CUDA_ERROR_INVALID_GRAPHICS_CONTEXT", "invalid OpenGL or DirectX context"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
  };

  const error_text_t *find_error(int code) {
    for (const auto &e : error_texts) {
      if (e.code == code) {
        return &e;
      }
    }
    return nullptr;
  }

  constexpr CUresult not_supported = CUresult(801);

}  // namespace

#define HOOK(name) \
  if (int scripted_ = hook(name)) { \
    return CUresult(scripted_); \
  }

STUB_EXPORT cuda_stub::control_t *quillmere_cuda_stub_control() {
  return &control;
}

STUB_EXPORT CUresult cuInit(unsigned int) {
  int delay;
  {
    std::lock_guard lk {control.mutex};
    delay = control.init_delay_ms;
  }
  if (delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  HOOK("cuInit");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDeviceGetCount(int *count) {
  HOOK("cuDeviceGetCount");
  *count = 1;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDeviceGet(CUdevice *device, int ordinal) {
  HOOK("cuDeviceGet");
  if (ordinal != 0) {
    return CUresult(101);
  }
  *device = 0;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDeviceGetAttribute(int *value, CUdevice_attribute attribute, CUdevice) {
  HOOK("cuDeviceGetAttribute");
  switch (int(attribute)) {
    case 14:  // texture pitch alignment
      *value = 256;
      break;
    case 39:  // maximum threads per multiprocessor
      *value = 2048;
      break;
    case 106:  // maximum blocks per multiprocessor
      *value = 32;
      break;
    default:
      *value = 0;
  }
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDeviceGetName(char *name, int len, CUdevice) {
  HOOK("cuDeviceGetName");
  std::snprintf(name, std::size_t(len), "%s", "Quillmere stand-in GPU");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDeviceComputeCapability(int *major, int *minor, CUdevice) {
  HOOK("cuDeviceComputeCapability");
  *major = 8;
  *minor = 6;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDeviceGetPCIBusId(char *pci_bus_id, int len, CUdevice) {
  HOOK("cuDeviceGetPCIBusId");
  std::lock_guard lk {control.mutex};
  std::snprintf(pci_bus_id, std::size_t(len), "%s", control.pci_bus_id.c_str());
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuCtxCreate_v2(CUcontext *ctx, unsigned int, CUdevice) {
  HOOK("cuCtxCreate_v2");
  *ctx = reinterpret_cast<CUcontext>(&created_context);
  context_stack.push_back(*ctx);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuCtxSetLimit(CUlimit, size_t) {
  HOOK("cuCtxSetLimit");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  HOOK("cuCtxPushCurrent_v2");
  context_stack.push_back(ctx);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext *ctx) {
  HOOK("cuCtxPopCurrent_v2");
  if (context_stack.empty()) {
    return CUresult(201);
  }
  if (ctx) {
    *ctx = context_stack.back();
  }
  context_stack.pop_back();
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuCtxDestroy_v2(CUcontext) {
  HOOK("cuCtxDestroy_v2");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuCtxGetDevice(CUdevice *device) {
  HOOK("cuCtxGetDevice");
  *device = 0;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr *ptr, size_t bytes) {
  HOOK("cuMemAlloc_v2");
  void *p = std::calloc(1, bytes ? bytes : 1);
  if (!p) {
    return CUresult(2);
  }
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr *ptr, size_t *pitch, size_t width_bytes, size_t height, unsigned int) {
  HOOK("cuMemAllocPitch_v2");
  *pitch = (width_bytes + 255) / 256 * 256;
  void *p = std::calloc(1, *pitch * (height ? height : 1));
  if (!p) {
    return CUresult(2);
  }
  *ptr = reinterpret_cast<CUdeviceptr>(p);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemAllocManaged(CUdeviceptr *ptr, size_t bytes, unsigned int) {
  HOOK("cuMemAllocManaged");
  return cuMemAlloc_v2(ptr, bytes);
}

STUB_EXPORT CUresult cuMemsetD8Async(CUdeviceptr ptr, unsigned char value, size_t count, CUstream) {
  HOOK("cuMemsetD8Async");
  std::memset(reinterpret_cast<void *>(ptr), value, count);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemFree_v2(CUdeviceptr ptr) {
  HOOK("cuMemFree_v2");
  std::free(reinterpret_cast<void *>(ptr));
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpy(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  HOOK("cuMemcpy");
  std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<void *>(src), bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpyAsync(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream) {
  HOOK("cuMemcpyAsync");
  std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<void *>(src), bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D *copy) {
  HOOK("cuMemcpy2D_v2");
  return copy_2d(copy);
}

STUB_EXPORT CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D *copy, CUstream) {
  HOOK("cuMemcpy2DAsync_v2");
  return copy_2d(copy);
}

STUB_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void *src, size_t bytes) {
  HOOK("cuMemcpyHtoD_v2");
  std::memmove(reinterpret_cast<void *>(dst), src, bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void *src, size_t bytes, CUstream) {
  HOOK("cuMemcpyHtoDAsync_v2");
  std::memmove(reinterpret_cast<void *>(dst), src, bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpyDtoH_v2(void *dst, CUdeviceptr src, size_t bytes) {
  HOOK("cuMemcpyDtoH_v2");
  std::memmove(dst, reinterpret_cast<void *>(src), bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpyDtoHAsync_v2(void *dst, CUdeviceptr src, size_t bytes, CUstream) {
  HOOK("cuMemcpyDtoHAsync_v2");
  std::memmove(dst, reinterpret_cast<void *>(src), bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpyDtoD_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes) {
  HOOK("cuMemcpyDtoD_v2");
  std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<void *>(src), bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dst, CUdeviceptr src, size_t bytes, CUstream) {
  HOOK("cuMemcpyDtoDAsync_v2");
  std::memmove(reinterpret_cast<void *>(dst), reinterpret_cast<void *>(src), bytes);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGetErrorName(CUresult error, const char **name) {
  const auto *e = find_error(int(error));
  if (!e) {
    *name = nullptr;
    return CUresult(1);
  }
  *name = e->name;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGetErrorString(CUresult error, const char **text) {
  const auto *e = find_error(int(error));
  if (!e) {
    *text = nullptr;
    return CUresult(1);
  }
  *text = e->text;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext *ctx, CUdevice) {
  HOOK("cuDevicePrimaryCtxRetain");
  *ctx = reinterpret_cast<CUcontext>(&primary_context);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDevicePrimaryCtxRelease(CUdevice) {
  HOOK("cuDevicePrimaryCtxRelease");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDevicePrimaryCtxSetFlags(CUdevice, unsigned int) {
  HOOK("cuDevicePrimaryCtxSetFlags");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDevicePrimaryCtxGetState(CUdevice, unsigned int *flags, int *active) {
  HOOK("cuDevicePrimaryCtxGetState");
  *flags = 0;
  *active = 0;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuDevicePrimaryCtxReset(CUdevice) {
  HOOK("cuDevicePrimaryCtxReset");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuStreamCreate(CUstream *stream, unsigned int flags) {
  HOOK("cuStreamCreate");
  *stream = reinterpret_cast<CUstream>(new stream_t {flags});
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuStreamQuery(CUstream) {
  HOOK("cuStreamQuery");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuStreamSynchronize(CUstream) {
  HOOK("cuStreamSynchronize");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuStreamDestroy_v2(CUstream stream) {
  HOOK("cuStreamDestroy_v2");
  delete reinterpret_cast<stream_t *>(stream);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuStreamAddCallback(CUstream stream, CUstreamCallback *callback, void *user_data, unsigned int) {
  HOOK("cuStreamAddCallback");
  callback(stream, CUDA_SUCCESS, user_data);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuEventCreate(CUevent *event, unsigned int flags) {
  HOOK("cuEventCreate");
  *event = reinterpret_cast<CUevent>(new event_t {flags});
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
  HOOK("cuEventDestroy_v2");
  delete reinterpret_cast<event_t *>(event);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuEventSynchronize(CUevent) {
  HOOK("cuEventSynchronize");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuEventQuery(CUevent) {
  HOOK("cuEventQuery");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuEventRecord(CUevent, CUstream) {
  HOOK("cuEventRecord");
  return CUDA_SUCCESS;
}

// No device code runs here: modules, links, kernels and texture objects are
// refused, as on a driver without the architecture.
STUB_EXPORT CUresult cuLaunchKernel(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int, CUstream, void **, void **) {
  HOOK("cuLaunchKernel");
  return not_supported;
}

STUB_EXPORT CUresult cuLinkCreate(unsigned int, CUjit_option *, void **, CUlinkState *) {
  HOOK("cuLinkCreate");
  return not_supported;
}

STUB_EXPORT CUresult cuLinkAddData(CUlinkState, CUjitInputType, void *, size_t, const char *, unsigned int, CUjit_option *, void **) {
  HOOK("cuLinkAddData");
  return not_supported;
}

STUB_EXPORT CUresult cuLinkComplete(CUlinkState, void **, size_t *) {
  HOOK("cuLinkComplete");
  return not_supported;
}

STUB_EXPORT CUresult cuLinkDestroy(CUlinkState) {
  HOOK("cuLinkDestroy");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuModuleLoadData(CUmodule *, const void *) {
  HOOK("cuModuleLoadData");
  return not_supported;
}

STUB_EXPORT CUresult cuModuleUnload(CUmodule) {
  HOOK("cuModuleUnload");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuModuleGetFunction(CUfunction *, CUmodule, const char *) {
  HOOK("cuModuleGetFunction");
  return not_supported;
}

STUB_EXPORT CUresult cuModuleGetGlobal(CUdeviceptr *, size_t *, CUmodule, const char *) {
  HOOK("cuModuleGetGlobal");
  return not_supported;
}

STUB_EXPORT CUresult cuTexObjectCreate(CUtexObject *, const CUDA_RESOURCE_DESC *, const CUDA_TEXTURE_DESC *, const CUDA_RESOURCE_VIEW_DESC *) {
  HOOK("cuTexObjectCreate");
  return not_supported;
}

STUB_EXPORT CUresult cuTexObjectDestroy(CUtexObject) {
  HOOK("cuTexObjectDestroy");
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuArray3DCreate_v2(CUarray *array, const CUDA_ARRAY3D_DESCRIPTOR *desc) {
  HOOK("cuArray3DCreate_v2");
  auto bytes = format_bytes(desc->Format) * desc->NumChannels;
  auto height = desc->Height ? desc->Height : 1;
  auto *a = new array_t {desc->Width, height, bytes, std::vector<std::uint8_t>(desc->Width * height * bytes)};
  *array = reinterpret_cast<CUarray>(a);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuArrayDestroy(CUarray array) {
  HOOK("cuArrayDestroy");
  delete reinterpret_cast<array_t *>(array);
  return CUDA_SUCCESS;
}



namespace {

  // A registered GL texture; mapping reads it into an array with
  // glGetTexImage on the caller's current context.
  struct resource_t {
    GLuint texture;
    GLenum target;
    array_t *mapped = nullptr;
  };

  using get_proc_fn = void *(*) (const char *);
  using bind_texture_fn = void (*)(GLenum, GLuint);
  using get_integer_fn = void (*)(GLenum, int *);
  using get_tex_level_parameter_fn = void (*)(GLenum, int, GLenum, int *);
  using get_tex_image_fn = void (*)(GLenum, int, GLenum, GLenum, void *);
  using pixel_store_fn = void (*)(GLenum, int);

  template<class F>
  F gl(const char *name) {
    static void *egl = dlopen("libEGL.so.1", RTLD_LAZY);
    if (!egl) {
      return nullptr;
    }
    auto get_proc = reinterpret_cast<get_proc_fn>(dlsym(egl, "eglGetProcAddress"));
    return get_proc ? reinterpret_cast<F>(get_proc(name)) : nullptr;
  }

  array_t *read_texture(const resource_t &r) {
    auto bind = gl<bind_texture_fn>("glBindTexture");
    auto get_integer = gl<get_integer_fn>("glGetIntegerv");
    auto level_parameter = gl<get_tex_level_parameter_fn>("glGetTexLevelParameteriv");
    auto get_image = gl<get_tex_image_fn>("glGetTexImage");
    auto pixel_store = gl<pixel_store_fn>("glPixelStorei");
    if (!bind || !get_integer || !level_parameter || !get_image || !pixel_store) {
      return nullptr;
    }
    int previous = 0;
    get_integer(0x8069 /* GL_TEXTURE_BINDING_2D */, &previous);
    bind(r.target, r.texture);
    int width = 0;
    int height = 0;
    int internal = 0;
    level_parameter(r.target, 0, 0x1000 /* GL_TEXTURE_WIDTH */, &width);
    level_parameter(r.target, 0, 0x1001 /* GL_TEXTURE_HEIGHT */, &height);
    level_parameter(r.target, 0, 0x1003 /* GL_TEXTURE_INTERNAL_FORMAT */, &internal);
    GLenum format;
    GLenum type;
    std::size_t bytes;
    switch (internal) {
      case 0x8229:  // GL_R8
        format = 0x1903, type = 0x1401, bytes = 1;
        break;
      case 0x822B:  // GL_RG8
        format = 0x8227, type = 0x1401, bytes = 2;
        break;
      case 0x822A:  // GL_R16
        format = 0x1903, type = 0x1403, bytes = 2;
        break;
      case 0x822C:  // GL_RG16
        format = 0x8227, type = 0x1403, bytes = 4;
        break;
      default:  // GL_RGBA8 and anything else: four bytes
        format = 0x1908, type = 0x1401, bytes = 4;
    }
    array_t *a = nullptr;
    if (width > 0 && height > 0) {
      a = new array_t {std::size_t(width), std::size_t(height), bytes, std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * bytes)};
      pixel_store(0x0D05 /* GL_PACK_ALIGNMENT */, 1);
      get_image(r.target, 0, format, type, a->data.data());
    }
    bind(r.target, GLuint(previous));
    return a;
  }

}  // namespace

STUB_EXPORT CUresult cuGLGetDevices_v2(unsigned int *count, CUdevice *devices, unsigned int capacity, CUGLDeviceList) {
  HOOK("cuGLGetDevices_v2");
  *count = 1;
  if (capacity > 0 && devices) {
    devices[0] = 0;
  }
  return CUDA_SUCCESS;
}

namespace {
  // Every registration until it is unregistered: a caller may drop one
  // without unregistering (its GL context is gone), as the driver allows.
  // The set itself is never destroyed, so what it holds stays reachable
  // for the leak check that runs after static destructors.
  std::mutex resources_mutex;
  std::set<resource_t *> &registered() {
    static auto *set = new std::set<resource_t *>;
    return *set;
  }
}  // namespace

STUB_EXPORT CUresult cuGraphicsGLRegisterImage(CUgraphicsResource *resource, GLuint image, GLenum target, unsigned int) {
  HOOK("cuGraphicsGLRegisterImage");
  auto *r = new resource_t {image, target};
  {
    std::lock_guard lk {resources_mutex};
    registered().insert(r);
  }
  *resource = reinterpret_cast<CUgraphicsResource>(r);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGraphicsUnregisterResource(CUgraphicsResource resource) {
  HOOK("cuGraphicsUnregisterResource");
  auto *r = reinterpret_cast<resource_t *>(resource);
  {
    std::lock_guard lk {resources_mutex};
    if (!r || !registered().erase(r)) {
      return CUresult(400);
    }
  }
  delete r->mapped;
  delete r;
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGraphicsMapResources(unsigned int count, CUgraphicsResource *resources, CUstream) {
  HOOK("cuGraphicsMapResources");
  for (unsigned int i = 0; i < count; ++i) {
    auto *r = reinterpret_cast<resource_t *>(resources[i]);
    delete r->mapped;
    r->mapped = read_texture(*r);
    if (!r->mapped) {
      return CUresult(219);
    }
  }
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGraphicsUnmapResources(unsigned int count, CUgraphicsResource *resources, CUstream) {
  HOOK("cuGraphicsUnmapResources");
  for (unsigned int i = 0; i < count; ++i) {
    auto *r = reinterpret_cast<resource_t *>(resources[i]);
    delete r->mapped;
    r->mapped = nullptr;
  }
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGraphicsSubResourceGetMappedArray(CUarray *array, CUgraphicsResource resource, unsigned int index, unsigned int level) {
  HOOK("cuGraphicsSubResourceGetMappedArray");
  auto *r = reinterpret_cast<resource_t *>(resource);
  if (!r || !r->mapped || index != 0 || level != 0) {
    return CUresult(1);
  }
  *array = reinterpret_cast<CUarray>(r->mapped);
  return CUDA_SUCCESS;
}

STUB_EXPORT CUresult cuGraphicsResourceGetMappedPointer_v2(CUdeviceptr *, size_t *, CUgraphicsResource) {
  HOOK("cuGraphicsResourceGetMappedPointer_v2");
  return not_supported;
}

// Each export has exactly the type the loader casts it to.
#define SAME_TYPE(fn, type) static_assert(std::is_same_v<decltype(fn), type>, #fn)
SAME_TYPE(cuInit, tcuInit);
SAME_TYPE(cuDeviceGetCount, tcuDeviceGetCount);
SAME_TYPE(cuDeviceGet, tcuDeviceGet);
SAME_TYPE(cuDeviceGetAttribute, tcuDeviceGetAttribute);
SAME_TYPE(cuDeviceGetName, tcuDeviceGetName);
SAME_TYPE(cuDeviceComputeCapability, tcuDeviceComputeCapability);
SAME_TYPE(cuCtxCreate_v2, tcuCtxCreate_v2);
SAME_TYPE(cuCtxSetLimit, tcuCtxSetLimit);
SAME_TYPE(cuCtxPushCurrent_v2, tcuCtxPushCurrent_v2);
SAME_TYPE(cuCtxPopCurrent_v2, tcuCtxPopCurrent_v2);
SAME_TYPE(cuCtxDestroy_v2, tcuCtxDestroy_v2);
SAME_TYPE(cuMemAlloc_v2, tcuMemAlloc_v2);
SAME_TYPE(cuMemAllocPitch_v2, tcuMemAllocPitch_v2);
SAME_TYPE(cuMemAllocManaged, tcuMemAllocManaged);
SAME_TYPE(cuMemsetD8Async, tcuMemsetD8Async);
SAME_TYPE(cuMemFree_v2, tcuMemFree_v2);
SAME_TYPE(cuMemcpy, tcuMemcpy);
SAME_TYPE(cuMemcpyAsync, tcuMemcpyAsync);
SAME_TYPE(cuMemcpy2D_v2, tcuMemcpy2D_v2);
SAME_TYPE(cuMemcpy2DAsync_v2, tcuMemcpy2DAsync_v2);
SAME_TYPE(cuMemcpyHtoD_v2, tcuMemcpyHtoD_v2);
SAME_TYPE(cuMemcpyHtoDAsync_v2, tcuMemcpyHtoDAsync_v2);
SAME_TYPE(cuMemcpyDtoH_v2, tcuMemcpyDtoH_v2);
SAME_TYPE(cuMemcpyDtoHAsync_v2, tcuMemcpyDtoHAsync_v2);
SAME_TYPE(cuMemcpyDtoD_v2, tcuMemcpyDtoD_v2);
SAME_TYPE(cuMemcpyDtoDAsync_v2, tcuMemcpyDtoDAsync_v2);
SAME_TYPE(cuGetErrorName, tcuGetErrorName);
SAME_TYPE(cuGetErrorString, tcuGetErrorString);
SAME_TYPE(cuCtxGetDevice, tcuCtxGetDevice);
SAME_TYPE(cuDevicePrimaryCtxRetain, tcuDevicePrimaryCtxRetain);
SAME_TYPE(cuDevicePrimaryCtxRelease, tcuDevicePrimaryCtxRelease);
SAME_TYPE(cuDevicePrimaryCtxSetFlags, tcuDevicePrimaryCtxSetFlags);
SAME_TYPE(cuDevicePrimaryCtxGetState, tcuDevicePrimaryCtxGetState);
SAME_TYPE(cuDevicePrimaryCtxReset, tcuDevicePrimaryCtxReset);
SAME_TYPE(cuStreamCreate, tcuStreamCreate);
SAME_TYPE(cuStreamQuery, tcuStreamQuery);
SAME_TYPE(cuStreamSynchronize, tcuStreamSynchronize);
SAME_TYPE(cuStreamDestroy_v2, tcuStreamDestroy_v2);
SAME_TYPE(cuStreamAddCallback, tcuStreamAddCallback);
SAME_TYPE(cuEventCreate, tcuEventCreate);
SAME_TYPE(cuEventDestroy_v2, tcuEventDestroy_v2);
SAME_TYPE(cuEventSynchronize, tcuEventSynchronize);
SAME_TYPE(cuEventQuery, tcuEventQuery);
SAME_TYPE(cuEventRecord, tcuEventRecord);
SAME_TYPE(cuLaunchKernel, tcuLaunchKernel);
SAME_TYPE(cuLinkCreate, tcuLinkCreate);
SAME_TYPE(cuLinkAddData, tcuLinkAddData);
SAME_TYPE(cuLinkComplete, tcuLinkComplete);
SAME_TYPE(cuLinkDestroy, tcuLinkDestroy);
SAME_TYPE(cuModuleLoadData, tcuModuleLoadData);
SAME_TYPE(cuModuleUnload, tcuModuleUnload);
SAME_TYPE(cuModuleGetFunction, tcuModuleGetFunction);
SAME_TYPE(cuModuleGetGlobal, tcuModuleGetGlobal);
SAME_TYPE(cuTexObjectCreate, tcuTexObjectCreate);
SAME_TYPE(cuTexObjectDestroy, tcuTexObjectDestroy);
SAME_TYPE(cuGLGetDevices_v2, tcuGLGetDevices_v2);
SAME_TYPE(cuGraphicsGLRegisterImage, tcuGraphicsGLRegisterImage);
SAME_TYPE(cuGraphicsUnregisterResource, tcuGraphicsUnregisterResource);
SAME_TYPE(cuGraphicsMapResources, tcuGraphicsMapResources);
SAME_TYPE(cuGraphicsUnmapResources, tcuGraphicsUnmapResources);
SAME_TYPE(cuGraphicsSubResourceGetMappedArray, tcuGraphicsSubResourceGetMappedArray);
SAME_TYPE(cuGraphicsResourceGetMappedPointer_v2, tcuGraphicsResourceGetMappedPointer);
SAME_TYPE(cuArray3DCreate_v2, tcuArray3DCreate);
SAME_TYPE(cuArrayDestroy, tcuArrayDestroy);
