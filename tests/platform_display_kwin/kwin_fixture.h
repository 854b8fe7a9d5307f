// The display tests against a real KWin: a private session with virtual
// outputs, made the process's desktop, and the private display manager
// emptied around each test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "platform/linux/display/private_display.h"
#include "support/kwin_session.h"
#include "support/skip.h"

namespace kwin_fixture {

  class kwin_desktop: public testing::Test {
  protected:
    // Virtual-0 .. Virtual-<n-1>.
    virtual int output_count() const { return 3; }

    void SetUp() override {
      if (const auto why = test_support::kwin_session_t::unavailable(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      test_support::kwin_session_t::options_t options;
      options.output_count = output_count();
      ASSERT_TRUE(kwin.start(options)) << kwin.error();
      kwin.export_environment();
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      {
        std::unique_lock lk {config::config_lock};
        saved_video_ = config::video;
      }
      reset_manager();
    }

    void TearDown() override {
      reset_manager();
      {
        std::unique_lock lk {config::config_lock};
        config::video = saved_video_;
      }
      kwin.stop();
    }

    static void reset_manager() {
      auto &s = platf::linux_private_display::state();
      std::lock_guard lk {s.mutex};
      s.saved_topology.reset();
      s.reservations.clear();
      s.remembered_scales.clear();
      s.connected_keys.clear();
    }

    // The session's outputs as kscreen-doctor shows them.
    nlohmann::json outputs() {
      const auto r = kwin.kscreen_doctor({"-j"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      const auto doc = nlohmann::json::parse(r.out, nullptr, false);
      return doc.is_object() ? doc.value("outputs", nlohmann::json::array()) : nlohmann::json::array();
    }

    nlohmann::json output(const std::string &name) {
      for (const auto &o : outputs()) {
        if (o.value("name", "") == name) {
          return o;
        }
      }
      ADD_FAILURE() << name << " is not listed";
      return nlohmann::json::object();
    }

    test_support::kwin_session_t kwin;
    config::video_t saved_video_;
  };

}  // namespace kwin_fixture
