// Per-tag GPU timing report lines.
#include "wavelet/timestamp_report.h"

#include <cstdio>

namespace Vulkan {

  namespace {

    std::string report_line(const char *fmt, double value) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), fmt, value);
      return buf;
    }

  }  // namespace

  std::vector<std::string> timestamp_report_lines(const std::string &tag, double total_time_s, std::uint64_t total_frame_iterations, std::uint64_t total_iterations) {
    if (total_frame_iterations == 0) {
      return {};
    }
    const double frames = static_cast<double>(total_frame_iterations);
    const double iterations = static_cast<double>(total_iterations);
    return {
      "Timestamp tag report: " + tag,
      report_line("  %.3f ms / iteration", total_iterations ? total_time_s / iterations * 1000.0 : 0.0),
      report_line("  %.3f ms / frame context", total_time_s / frames * 1000.0),
      report_line("  %.3f iterations / frame context", iterations / frames),
    };
  }

}  // namespace Vulkan
