// A host configuration for tests that run the real broadcast context: a
// free base port, loopback only, a short ping time-out, the process mail,
// and a control thread kept alive as if launches were pending.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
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
      base = free_base_port();
      configure("ipv4", "127.0.0.1", 400);
      stream::control_hooks.launch_activity = [] {
        return true;
      };
    }

    void TearDown() override {
      stream::control_hooks = {};
    }

    void configure(const char *family, const char *bind, std::int64_t ping_timeout_ms) {
      std::unique_lock lock {config::config_lock};
      config::marrowby.port = base;
      config::marrowby.address_family = family;
      config::marrowby.bind_address = bind;
      config::stream.ping_timeout = ping_timeout_ms;
    }

    std::uint16_t port(int offset) const { return static_cast<std::uint16_t>(base + offset); }
  };

}  // namespace test_support
