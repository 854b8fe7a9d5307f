// The object code's lines on standard error, in the layer's form
// ("[ERROR]: ", "[WARN]: ", "[INFO]: " and the text, flushed).
#pragma once

#include <cstdarg>
#include <cstdio>

namespace Vulkan::detail {

  inline void object_log(const char *prefix, const char *format, std::va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), format, ap);
    std::fprintf(stderr, "%s%s\n", prefix, text);
    std::fflush(stderr);
  }

  __attribute__((format(printf, 1, 2))) inline void object_error(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    object_log("[ERROR]: ", format, ap);
    va_end(ap);
  }

  __attribute__((format(printf, 1, 2))) inline void object_warn(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    object_log("[WARN]: ", format, ap);
    va_end(ap);
  }

}  // namespace Vulkan::detail
