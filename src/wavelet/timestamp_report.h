// The per-tag GPU timing lines the device prints when it is torn down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Vulkan {

  // Four information lines, or none for a tag that never received time.
  std::vector<std::string> timestamp_report_lines(const std::string &tag, double total_time_s, std::uint64_t total_frame_iterations, std::uint64_t total_iterations);

}  // namespace Vulkan
