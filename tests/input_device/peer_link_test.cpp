// Runs inside the device-test guest (scripts/device-guest), whose emulated
// e1000 card sits on a link of its own: the interface towards a peer on its
// subnet is found and its wired speed read from the kernel.
#include "platform/linux/link_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "support/process.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;

  std::string read_line(const fs::path &file) {
    std::ifstream in {file};
    std::string line;
    std::getline(in, line);
    return line;
  }

  // The first Ethernet card the kernel named (eth0 or a predictable name).
  std::string ethernet_interface() {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator {"/sys/class/net", ec}) {
      if (fs::exists(entry.path() / "device") && read_line(entry.path() / "type") == "1") {
        return entry.path().filename().string();
      }
    }
    return {};
  }

  TEST(peer_link, emulated_gigabit_card_reports_its_speed) {
    const auto name = ethernet_interface();
    if (name.empty()) {
      if (std::getenv("QUILLMERE_DEVICE_GUEST")) {
        FAIL() << "the device guest has no Ethernet card";
      }
      QM_SKIP_MACHINE() << "no Ethernet card (run through scripts/device-guest/test)";
    }
    if (!std::getenv("QUILLMERE_DEVICE_GUEST")) {
      QM_SKIP_MACHINE() << "changes the addresses of " << name << ": only in the device guest";
    }
    for (const auto &argv : std::vector<std::vector<std::string>> {
           {"ip", "addr", "add", "192.0.2.1/24", "dev", name},
           {"ip", "link", "set", name, "up"},
         }) {
      const auto r = test_support::run_process(argv);
      ASSERT_EQ(r.exit_code, 0) << argv[1] << " " << argv[2] << ": " << r.err;
    }
    // The card's watchdog reports the link a moment after it comes up.
    const auto carrier = fs::path {"/sys/class/net"} / name / "carrier";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {30};
    while (read_line(carrier) != "1" && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds {50});
    }
    ASSERT_EQ(read_line(carrier), "1") << name << " never got its link";

    platf::link_info_t info;
    const auto speed = platf::link_info_for_peer(boost::asio::ip::make_address("192.0.2.1"), boost::asio::ip::make_address("192.0.2.2"), &info);
    EXPECT_EQ(speed, 1000000000ULL);
    EXPECT_EQ(info.link_bps, 1000000000ULL);
    EXPECT_EQ(info.if_name, name);
    EXPECT_GT(info.if_index, 0);

    // A wildcard local address finds the same card through the route.
    platf::link_info_t routed;
    EXPECT_EQ(platf::link_info_for_peer(boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("192.0.2.77"), &routed), 1000000000ULL);
    EXPECT_EQ(routed.if_name, name);
  }

}  // namespace
