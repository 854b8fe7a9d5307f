// A host configuration for tests that run the real broadcast context: a
// free base port, loopback only, a short ping time-out, the process mail,
// and a control thread kept alive as if launches were pending. What it
// changes of the configuration is given back after each test, so the tests
// that run after it in the same process see the configuration they expect.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/records/config.h"
#include "foundation/mail.h"
#include "foundation/net.h"
#include "stream/control_hooks.h"
#include "support/ports.h"
#include "support/udp_peer.h"

namespace test_support {

  struct broadcast_fixture_t: testing::Test {
    std::uint16_t base = 0;

    void SetUp() override {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
      {
        std::shared_lock lock {config::config_lock};
        saved_ = {config::marrowby.port, config::marrowby.address_family, config::marrowby.bind_address, config::stream.ping_timeout};
      }
      base = free_base_port();
      configure("ipv4", "127.0.0.1", 400);
      stream::control_hooks.launch_activity = [] {
        return true;
      };
    }

    void TearDown() override {
      stream::control_hooks = {};
      std::unique_lock lock {config::config_lock};
      config::marrowby.port = saved_.port;
      config::marrowby.address_family = saved_.address_family;
      config::marrowby.bind_address = saved_.bind_address;
      config::stream.ping_timeout = saved_.ping_timeout;
    }

    void configure(const char *family, const char *bind, std::int64_t ping_timeout_ms) {
      std::unique_lock lock {config::config_lock};
      config::marrowby.port = base;
      config::marrowby.address_family = family;
      config::marrowby.bind_address = bind;
      config::stream.ping_timeout = ping_timeout_ms;
    }

    std::uint16_t port(int offset) const { return static_cast<std::uint16_t>(base + offset); }

  private:
    // The fields configure() sets, as they were before the test.
    struct saved_config_t {
      decltype(config::marrowby.port) port {};
      decltype(config::marrowby.address_family) address_family;
      decltype(config::marrowby.bind_address) bind_address;
      decltype(config::stream.ping_timeout) ping_timeout {};
    };
    saved_config_t saved_;
  };

}  // namespace test_support
