// EGL loaded at run time: entry points, display checks and the headless GL
// context with its optional high priority.
#include "platform/linux/graphics/egl.h"

#include <linux/capability.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/logging.h"
#include "platform/linux/graphics/gl.h"
#include "platform/linux/scoped_capability.h"
#include "platform/linux/services.h"

namespace egl {

  functions_t fn;
  std::mutex display_mutex;

  namespace {
    bool loaded = false;  // guarded by display_mutex
    bool display_passed = false;  // guarded by display_mutex: a display passed every check
    std::atomic<int> reload_count {0};
    void *library = nullptr;  // guarded by display_mutex; never closed

    constexpr egl_int egl_extensions = 0x3055;
    constexpr egl_int egl_vendor = 0x3053;
    constexpr egl_int egl_version = 0x3054;
    constexpr egl_int egl_client_apis = 0x308D;
    constexpr egl_int egl_none = 0x3038;
    constexpr egl_int egl_renderable_type = 0x3040;
    constexpr egl_int egl_opengl_bit = 0x0008;
    constexpr unsigned int egl_opengl_api = 0x30A2;
    constexpr egl_int egl_context_major_version = 0x3098;
    constexpr egl_int egl_context_priority_level_img = 0x3100;
    constexpr egl_int egl_context_priority_high_img = 0x3101;
    constexpr egl_int egl_context_priority_medium_img = 0x3102;

    // Client-level entry points: exported by libEGL itself.
    bool load_client() {
      if (!library) {
        library = platf::open_first_library({"libEGL.so.1", "libEGL.so"});
        if (!library) {
          return false;
        }
      }
      return platf::load_symbols(library, {
                                            {"eglGetProcAddress", platf::slot(&fn.GetProcAddress)},
                                            {"eglGetError", platf::slot(&fn.GetError)},
                                            {"eglQueryString", platf::slot(&fn.QueryString)},
                                            {"eglGetPlatformDisplay", platf::slot(&fn.GetPlatformDisplay)},
                                            {"eglInitialize", platf::slot(&fn.Initialize)},
                                            {"eglTerminate", platf::slot(&fn.Terminate)},
                                            {"eglChooseConfig", platf::slot(&fn.ChooseConfig)},
                                            {"eglBindAPI", platf::slot(&fn.BindAPI)},
                                            {"eglCreateContext", platf::slot(&fn.CreateContext)},
                                            {"eglDestroyContext", platf::slot(&fn.DestroyContext)},
                                            {"eglMakeCurrent", platf::slot(&fn.MakeCurrent)},
                                            {"eglQueryContext", platf::slot(&fn.QueryContext)},
                                            {"eglGetCurrentContext", platf::slot(&fn.GetCurrentContext)},
                                          }) == 0;
    }

    // Display-level entry points: the image functions, which a driver may
    // offer only once a display is initialised.
    bool load_display() {
      reload_count.fetch_add(1, std::memory_order_relaxed);
      fn.CreateImage = reinterpret_cast<decltype(fn.CreateImage)>(fn.GetProcAddress("eglCreateImage"));
      fn.DestroyImage = reinterpret_cast<decltype(fn.DestroyImage)>(fn.GetProcAddress("eglDestroyImage"));
      return fn.CreateImage && fn.DestroyImage;
    }

    void terminate_display(egl_display display) {
      if (display && fn.Terminate) {
        fn.Terminate(display);
      }
    }
  }  // namespace

  std::string error_code() {
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", fn.GetError ? static_cast<unsigned>(fn.GetError()) : 0u);
    return text;
  }

  int display_loads() {
    return reload_count.load(std::memory_order_relaxed);
  }

  display_t &display_t::operator=(display_t &&other) noexcept {
    if (this != &other) {
      terminate_display(display_);
      display_ = std::exchange(other.display_, nullptr);
    }
    return *this;
  }

  display_t::~display_t() {
    terminate_display(display_);
  }

  display_t make_display(void *native_display, platform_e platform) {
    std::lock_guard lock {display_mutex};
    if (!load_entry_points()) {
      return {};
    }
    unsigned int platform_id;
    switch (platform) {
      case platform_e::gbm:
        platform_id = 0x31D7;
        break;
      case platform_e::wayland:
        platform_id = 0x31D8;
        break;
      case platform_e::x11:
        platform_id = 0x31D5;
        break;
      default:
        QM_LOG(error) << "egl::make_display(): Index [" << static_cast<int>(platform) << "] not implemented";
        return {};
    }
    egl_display display = nullptr;
    if (fn.GetPlatformDisplay) {
      display = fn.GetPlatformDisplay(platform_id, native_display, nullptr);
    } else {
      if (!fn.GetPlatformDisplayEXT) {
        fn.GetPlatformDisplayEXT = reinterpret_cast<decltype(fn.GetPlatformDisplayEXT)>(fn.GetProcAddress("eglGetPlatformDisplayEXT"));
      }
      if (fn.GetPlatformDisplayEXT) {
        display = fn.GetPlatformDisplayEXT(platform_id, native_display, nullptr);
      }
    }
    if (!display) {
      QM_LOG(error) << "Couldn't open EGL display: [" << error_code() << ']';
      return {};
    }
    egl_int major = 0;
    egl_int minor = 0;
    if (!fn.Initialize(display, &major, &minor)) {
      QM_LOG(error) << "Couldn't initialize EGL display: [" << error_code() << ']';
      terminate_display(display);
      return {};
    }
    display_t result {display};
    if (!display_passed && !load_display()) {
      QM_LOG(error) << "Failed to reload EGL for initialized display";
      return {};
    }
    const char *extensions = fn.QueryString(display, egl_extensions);
    const char *version = fn.QueryString(display, egl_version);
    const char *vendor = fn.QueryString(display, egl_vendor);
    const char *apis = fn.QueryString(display, egl_client_apis);
    if (!extensions) {
      QM_LOG(error) << "Couldn't query EGL display extensions";
      return {};
    }
    QM_LOG(debug) << "EGL: [" << (vendor ? vendor : "") << "]: version [" << (version ? version : "") << ']';
    QM_LOG(debug) << "API's supported: [" << (apis ? apis : "") << ']';
    for (const char *required : {"EGL_KHR_create_context", "EGL_KHR_surfaceless_context", "EGL_EXT_image_dma_buf_import", "EGL_EXT_image_dma_buf_import_modifiers"}) {
      if (!std::strstr(extensions, required)) {
        QM_LOG(error) << "Missing extension: [" << required << ']';
        return {};
      }
    }
    display_passed = true;
    return result;
  }

  bool load_entry_points() {
    if (loaded) {
      return true;
    }
    if (!load_client()) {
      QM_LOG(error) << "Failed to load EGL library symbols";
      return false;
    }
    loaded = true;
    return true;
  }

  ctx_t::ctx_t(ctx_t &&other) noexcept:
      context {std::exchange(other.context, nullptr)},
      display {std::exchange(other.display, nullptr)} {}

  ctx_t &ctx_t::operator=(ctx_t &&other) noexcept {
    if (this != &other) {
      release_context(*this);
      context = std::exchange(other.context, nullptr);
      display = std::exchange(other.display, nullptr);
    }
    return *this;
  }

  ctx_t::~ctx_t() {
    release_context(*this);
  }

  void release_context(ctx_t &ctx) {
    if (!ctx.context) {
      return;
    }
    fn.MakeCurrent(ctx.display, nullptr, nullptr, nullptr);
    fn.DestroyContext(ctx.display, ctx.context);
    ctx.context = nullptr;
  }

  std::optional<ctx_t> make_context(egl_display display) {
    const egl_int config_attributes[] {egl_renderable_type, egl_opengl_bit, egl_none};
    egl_config config = nullptr;
    egl_int count = 0;
    if (!fn.ChooseConfig(display, config_attributes, &config, 1, &count)) {
      QM_LOG(error) << "Couldn't set config attributes: [" << error_code() << ']';
      return std::nullopt;
    }
    if (count == 0 || !config) {
      QM_LOG(error) << "No EGL configuration supports OpenGL on the selected display";
      return std::nullopt;
    }
    if (!fn.BindAPI(egl_opengl_api)) {
      QM_LOG(error) << "Couldn't bind API: [" << error_code() << ']';
      return std::nullopt;
    }
    std::vector<egl_int> attributes {egl_context_major_version, 3};
    bool capability_missing = false;
    egl_context context = nullptr;
    const char *extensions = fn.QueryString(display, egl_extensions);
    if (extensions && std::strstr(extensions, "EGL_IMG_context_priority")) {
      QM_LOG(debug) << "EGL: High priority context supported";
      auto scope = platf::scoped_capability_t::raise(CAP_SYS_NICE);
      switch (scope.state) {
        case platf::scoped_capability_t::raised:
          attributes.insert(attributes.end(), {egl_context_priority_level_img, egl_context_priority_high_img});
          break;
        case platf::scoped_capability_t::not_permitted:
          QM_LOG(debug) << "CAP_SYS_NICE is not permitted; creating an EGL context at default priority";
          capability_missing = true;
          break;
        default:
          QM_LOG(error) << "Failed to safely raise CAP_SYS_NICE for EGL context creation";
          return std::nullopt;
      }
      attributes.push_back(egl_none);
      context = fn.CreateContext(display, config, nullptr, attributes.data());
      // The scope ends here: the capability is gone before anything else runs.
    } else {
      attributes.push_back(egl_none);
      context = fn.CreateContext(display, config, nullptr, attributes.data());
    }
    if (!context) {
      QM_LOG(error) << "Couldn't create EGL context: [" << error_code() << ']';
      return std::nullopt;
    }
    ctx_t result {context, display};

    egl_int priority = egl_context_priority_medium_img;
    if (fn.QueryContext(display, context, egl_context_priority_level_img, &priority)) {
      const char *text = priority == egl_context_priority_high_img ? "HIGH" : "MEDIUM";
      if (capability_missing) {
        QM_LOG(warning) << "EGL: context priority set to " << text << " but CAP_SYS_NICE capability is missing";
      } else {
        QM_LOG(info) << "EGL: context priority set to " << text;
      }
    }

    if (!fn.MakeCurrent(display, nullptr, nullptr, context)) {
      QM_LOG(error) << "Couldn't make current display";
      return std::nullopt;
    }
    if (!gl::load_function_table()) {
      QM_LOG(error) << "Couldn't load OpenGL library";
      return std::nullopt;
    }
    if (!gl::image_target()) {
      QM_LOG(warning) << "GL: glEGLImageTargetTexture2DOES not available; DMA-BUF import will fail";
    }
    const auto &g = gl::ctx();
    const auto text = [&](gl::GLenum name) {
      const auto *value = g.GetString(name);
      return value ? reinterpret_cast<const char *>(value) : "";
    };
    QM_LOG(debug) << "GL: vendor: " << text(gl::k::vendor);
    QM_LOG(debug) << "GL: renderer: " << text(gl::k::renderer);
    QM_LOG(debug) << "GL: version: " << text(gl::k::version);
    QM_LOG(debug) << "GL: shader: " << text(gl::k::shading_language_version);
    g.PixelStorei(gl::k::unpack_alignment, 1);
    return result;
  }

}  // namespace egl
