// Link speed from an interface's sysfs folder, and the loopback route.
#include "platform/linux/link_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/process.h"

namespace {

  namespace fs = std::filesystem;

  void write(const fs::path &file, const std::string &text) {
    std::ofstream {file} << text;
  }

  TEST(link_info, sysfs_speed_table) {
    struct case_t {
      const char *name;
      std::map<std::string, std::string> files;  // "device" etc.; empty text makes a folder
      std::uint64_t expected;
    };
    const std::map<std::string, std::string> wired {{"device", ""}, {"type", "1\n"}, {"duplex", "full\n"}, {"speed", "1000\n"}};
    auto with = [&](std::map<std::string, std::string> changes) {
      auto files = wired;
      for (auto &[k, v] : changes) {
        if (v == "<none>") {
          files.erase(k);
        } else {
          files[k] = v;
        }
      }
      return files;
    };
    const case_t cases[] {
      {"gigabit", wired, 1000000000ULL},
      {"400 Gbit/s", with({{"speed", "400000\n"}}), 400000000000ULL},
      {"above range", with({{"speed", "400001\n"}}), 0},
      {"unknown speed", with({{"speed", "-1\n"}}), 0},
      {"zero", with({{"speed", "0\n"}}), 0},
      {"half duplex", with({{"duplex", "half\n"}}), 0},
      {"not ethernet", with({{"type", "772\n"}}), 0},
      {"virtual (no device)", with({{"device", "<none>"}}), 0},
      {"wireless", with({{"wireless", ""}}), 0},
      {"phy80211", with({{"phy80211", ""}}), 0},
    };
    const auto root = fs::path {test_support::make_temp_dir("link-info")};
    int n = 0;
    for (const auto &c : cases) {
      const auto dir = root / std::to_string(n++);
      fs::create_directories(dir);
      for (const auto &[name, text] : c.files) {
        if (text.empty()) {
          fs::create_directory(dir / name);
        } else {
          write(dir / name, text);
        }
      }
      EXPECT_EQ(platf::detail::link_speed_from_sysfs(dir.string()), c.expected) << c.name;
    }
    fs::remove_all(root);
  }

  TEST(link_info, loopback_has_no_usable_speed) {
    platf::link_info_t info;
    EXPECT_EQ(platf::link_info_for_peer("127.0.0.1", "127.0.0.1", &info), 0u);
    EXPECT_EQ(info.interface_name, "lo");
    EXPECT_EQ(platf::link_info_for_peer("not an address", "127.0.0.1"), 0u);
    EXPECT_EQ(platf::link_info_for_peer("127.0.0.1", "::1"), 0u);
  }

}  // namespace
