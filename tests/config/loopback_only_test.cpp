// A host a test starts never reaches outside loopback: the one helper that
// builds its command line points every outside address the program knows at
// a loopback port that answers nothing, and the test support fails a test
// whose host logs a request to any other address.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "config/host_child.h"
#include "support/host_config.h"
#include "support/process.h"

namespace {

  using namespace std::chrono_literals;

  // What the host logs when it asks a server, as the check reads it.
  TEST(outside_requests, names_each_request_outside_loopback) {
    struct case_t {
      const char *line;
      bool outside;
    };
    const case_t cases[] {
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://api.github.com", true},
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://127.0.0.1:9", false},
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://127.10.0.3:4000/api", false},
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://localhost:8443", false},
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://[::1]:8443", false},
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://[2001:db8::1]:8443", true},
      {"[t]: Info: Update check: querying GitHub releases from repo o/r at https://127.0.0.1.example.com", true},
      {"[t]: Debug: Steam cover download: https://shared.steamstatic.com/store_item_assets/steam/apps/440/x.jpg", true},
      {"[t]: Debug: Steam cover download: https://127.0.0.1:9/store_item_assets/steam/apps/440/x.jpg", false},
      {"[t]: Error: Couldn't download [https://images.example.org/cover.png, code:7]", true},
      {"[t]: Error: Couldn't download [https://127.0.0.1:40001/cover.png, code:22]", false},
      // Addresses the host names without asking them.
      {"[t]: Info: Configuration UI available at [https://192.168.1.20:47990]", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(test_support::outside_requests(std::string {"[t]: Info: before\n"} + c.line + "\n[t]: Info: after\n"),
                c.outside ? std::string {c.line} + "\n" : "")
        << c.line;
    }
  }

  // The host's own update check at start-up, through quillmere_argv with
  // nothing else given: it asks the loopback stand-in, and names it.
  TEST(outside_requests, a_test_host_checks_for_updates_on_loopback) {
    test_support::host_config_dir_t dir {"loopback"};
    test_host::child_t host {test_support::quillmere_argv({"system_tray=false", "min_log_level=2"}), dir.base, dir.env()};
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (host.out().find("Update check: querying") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    const auto out = host.out();
    EXPECT_NE(out.find("Update check: querying GitHub releases from repo pemble/quillmere at https://127.0.0.1:9\n"), std::string::npos)
      << out;
    EXPECT_EQ(test_support::outside_requests(out), "");
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait().code, 0) << host.err();
  }

}  // namespace
