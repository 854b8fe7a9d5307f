// The teardown timing report lines.
#include "wavelet/timestamp_report.h"

#include <gtest/gtest.h>

TEST(wavelet_timestamp_report, four_lines_per_timed_tag) {
  EXPECT_EQ(Vulkan::timestamp_report_lines("Quant", 0.3, 60, 120),
    (std::vector<std::string> {"Timestamp tag report: Quant", "  2.500 ms / iteration", "  5.000 ms / frame context",
      "  2.000 iterations / frame context"}));
  EXPECT_TRUE(Vulkan::timestamp_report_lines("never", 0.0, 0, 0).empty());
  EXPECT_EQ(Vulkan::timestamp_report_lines("frames only", 0.1, 10, 0)[1], "  0.000 ms / iteration");
}
