// What the end-to-end tests stream from: a private X server and a private
// PulseAudio daemon, and the host environment that points at both.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "pulse_daemon.h"
#include "support/skip.h"
#include "support/xvfb.h"

namespace e2e {

  class desktop_fixture_t: public testing::Test {
  protected:
    // Starts both (the screen as WxHxD); skips when Xvfb or PulseAudio is
    // not installed (fails in CI), fails when one does not start.
    void start_desktop(const std::string &screen) {
      if (!test_support::xvfb_t::available()) {
        QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
      }
      ASSERT_TRUE(xvfb_.start(screen, {})) << xvfb_.error();
      const auto why = pulse_.start();
      if (why == "pulseaudio is not installed") {
        QM_SKIP_MISSING() << why << " (Debian package pulseaudio)";
      }
      ASSERT_TRUE(why.empty()) << why;
    }

    // DISPLAY and the PulseAudio folders for the host.
    std::map<std::string, std::string> host_env() const {
      std::map<std::string, std::string> env {{"DISPLAY", xvfb_.display()}};
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG"}) {
        if (const char *value = std::getenv(name)) {
          env[name] = value;
        }
      }
      return env;
    }

    test_support::xvfb_t xvfb_;
    audio_test::pulse_daemon_t pulse_;
  };

}  // namespace e2e
