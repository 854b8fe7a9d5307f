// Link speed from an interface's sysfs folder, and the loopback route.
#include "platform/linux/link_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <sched.h>
#include <unistd.h>
#include <cstring>

#include "support/process.h"
#include "support/skip.h"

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

  platf::link_info_t lookup(const char *local, const char *peer, std::uint64_t &speed) {
    platf::link_info_t info;
    info.if_index = -5;  // reset by every call
    speed = platf::link_info_for_peer(boost::asio::ip::make_address(local), boost::asio::ip::make_address(peer), &info);
    return info;
  }

  TEST(link_info, loopback_and_mixed_families_match_nothing) {
    const struct {
      const char *local;
      const char *peer;
    } cases[] {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "127.0.0.1"},
      {"127.0.0.1", "::ffff:127.0.0.1"},  // handled as IPv4, still loopback
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"127.0.0.1", "::1"},  // IPv4 local, IPv6 peer
      {"10.255.255.1", "127.0.0.1"},  // not an address of this host: bind fails
    };
    for (const auto &c : cases) {
      std::uint64_t speed = 1;
      const auto info = lookup(c.local, c.peer, speed);
      EXPECT_EQ(speed, 0u) << c.local << " -> " << c.peer;
      EXPECT_EQ(info.if_name, "") << c.local << " -> " << c.peer;
      EXPECT_EQ(info.if_index, 0) << c.local << " -> " << c.peer;
    }
  }

  // A veth pair in a network namespace of a test thread: the interface is
  // found by name and index; it has no "device" entry, so no speed.
  TEST(link_info, veth_in_a_namespace_is_found_without_a_speed) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "needs root for a network namespace";
    }
    std::string failure;
    std::uint64_t speed = 1, down_speed = 1;
    platf::link_info_t info, down, v6;
    std::thread worker {[&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        failure = std::string {"unshare: "} + std::strerror(errno);
        return;
      }
      for (const auto &argv : std::vector<std::vector<std::string>> {
             {"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "qmveth0", "type", "veth", "peer", "name", "qmveth1"},
             {"ip", "addr", "add", "10.200.0.1/24", "dev", "qmveth0"},
             {"ip", "addr", "add", "fd00:200::1/64", "dev", "qmveth0", "nodad"},
             {"ip", "link", "set", "qmveth0", "up"},
             {"ip", "link", "set", "qmveth1", "up"},
           }) {
        const auto r = test_support::run_process(argv);
        if (r.exit_code != 0) {
          failure = argv[2] + " " + argv[3] + ": " + r.err;
          return;
        }
      }
      // The kernel tells a change of the pair's carrier to the interface's
      // running state a little after "ip link set" returns (up to a second
      // for a carrier that goes; later on a loaded machine), and only a
      // running interface counts.
      const auto wait_for_state = [](bool up) {
        for (int i = 0; i < 250; ++i) {
          const bool is_up =
            test_support::run_process({"ip", "-o", "link", "show", "qmveth0"}).out.find(" state UP ") != std::string::npos;
          if (is_up == up) {
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds {20});
        }
      };
      wait_for_state(true);
      speed = platf::link_info_for_peer(boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("10.200.0.2"), &info);
      platf::link_info_for_peer(boost::asio::ip::make_address("::"), boost::asio::ip::make_address("fd00:200::2"), &v6);
      // Up but without carrier: not running, so not the interface sought.
      test_support::run_process({"ip", "link", "set", "qmveth1", "down"});
      wait_for_state(false);
      down_speed = platf::link_info_for_peer(boost::asio::ip::make_address("10.200.0.1"), boost::asio::ip::make_address("10.200.0.2"), &down);
    }};
    worker.join();
    if (!failure.empty()) {
      QM_SKIP_MACHINE() << "namespace set-up failed: " << failure;
    }
    EXPECT_EQ(speed, 0u);
    EXPECT_EQ(info.if_name, "qmveth0");
    EXPECT_GT(info.if_index, 0);
    EXPECT_EQ(info.link_bps, 0u);
    EXPECT_EQ(v6.if_name, "qmveth0");
    EXPECT_EQ(v6.if_index, info.if_index);
    EXPECT_EQ(down_speed, 0u);
    EXPECT_EQ(down.if_name, "");
  }

}  // namespace
