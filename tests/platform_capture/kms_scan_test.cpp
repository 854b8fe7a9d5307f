// The KMS card scan's walk of /dev/dri, each run in a child process with a
// /dev of its own (a tmpfs in a private mount namespace): only card entries
// are opened, a file that is no DRM card is skipped, and a missing /dev/dri
// keeps the results of the last scan.
#include "platform/linux/capture/kms.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <functional>
#include <map>

#include "foundation/log_capture.h"
#include "platform/linux/capture/kms_monitors.h"
#include "platform/linux/graphics/gbm.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  constexpr const char *kms_scan_child_test = "kms_scan_child.DISABLED_run";

  // A /dev holding only a null device, and /dev/dri with `entries` when given.
  void private_dev(const std::function<void()> &fill_dri) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      QM_SKIP_MACHINE() << "no private mount namespace: " << std::strerror(errno);
    }
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    ASSERT_EQ(mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    if (fill_dri) {
      ASSERT_EQ(mkdir("/dev/dri", 0755), 0);
      fill_dri();
    }
  }

  bool contains(const std::vector<std::string> &lines, const std::string &fragment) {
    for (const auto &line : lines) {
      if (line.find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  const std::map<std::string, std::function<void()>> &scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"not_a_card",
       [] {
         private_dev([] {
           // A character device that answers no DRM request, a render node
           // name and the by-path folder.
           ASSERT_EQ(mknod("/dev/dri/card0", S_IFCHR | 0666, makedev(1, 3)), 0);
           ASSERT_EQ(mknod("/dev/dri/renderD128", S_IFCHR | 0666, makedev(1, 3)), 0);
           ASSERT_EQ(mkdir("/dev/dri/by-path", 0755), 0);
         });
         if (::testing::Test::IsSkipped()) {
           return;
         }
         if (gbm::init() != 0) {
           QM_SKIP_MISSING() << "libgbm is not installed";
         }
         platf::kms::scan_t earlier;
         earlier.card_descriptors.push_back({"card9", {}});
         platf::kms::publish_scan(earlier);
         test_support::log_capture_t log {0, "kmsscan"};
         EXPECT_TRUE(platf::kms::enumerate_displays(platf::mem_type_e::system).empty());
         const auto lines = log.lines();
         EXPECT_TRUE(contains(lines, "Error: Couldn't obtain a valid DRM driver identity for: /dev/dri/card0")) << ::testing::PrintToString(lines);
         EXPECT_FALSE(contains(lines, "renderD128"));
         EXPECT_FALSE(contains(lines, "by-path"));
         // The scan ran to its end and replaced the earlier results.
         EXPECT_TRUE(platf::kms::scan_snapshot().card_descriptors.empty());
       }},
      {"no_dri",
       [] {
         private_dev(nullptr);
         if (::testing::Test::IsSkipped()) {
           return;
         }
         platf::kms::scan_t earlier;
         earlier.card_descriptors.push_back({"card9", {}});
         platf::kms::publish_scan(earlier);
         test_support::log_capture_t log {0, "kmsscan"};
         EXPECT_TRUE(platf::kms::enumerate_displays(platf::mem_type_e::system).empty());
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Warning: Couldn't find /dev/dri, kmsgrab won't be enabled"});
         ASSERT_EQ(platf::kms::scan_snapshot().card_descriptors.size(), 1u);
         EXPECT_EQ(platf::kms::scan_snapshot().card_descriptors[0].path, "card9");
       }},
    };
    return table;
  }

}  // namespace

TEST(kms_scan_child, DISABLED_run) {
  const auto &table = scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

class kms_scan_in_child: public ::testing::TestWithParam<std::string> {};

TEST_P(kms_scan_in_child, run) {
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(kms_scan_child_test, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(scenarios, kms_scan_in_child, ::testing::Values("not_a_card", "no_dri"));
