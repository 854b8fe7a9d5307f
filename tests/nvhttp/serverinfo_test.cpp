// /serverinfo over plain HTTP and over HTTPS with a paired client's
// certificate, the codec mask, the frame-limiter flags and the current-game
// rule.
#include "nvhttp/server_info.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "foundation/log_capture.h"
#include "nvhttp/client_identity.h"
#include "session/remote_ownership.h"
#include "nvhttp_fixture.h"
#include "video/video.h"

namespace {

  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;
  using test_support::xml_element_t;

  // Names and texts of root's children, in document order.
  std::vector<std::pair<std::string, std::string>> elements(const xml_element_t &root) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &child : root.children) {
      out.emplace_back(child.name, child.text);
    }
    return out;
  }

  std::vector<std::string> names(const xml_element_t &root) {
    std::vector<std::string> out;
    for (const auto &child : root.children) {
      out.push_back(child.name);
    }
    return out;
  }

  class serverinfo: public testing::Test {
  protected:
    static void SetUpTestSuite() {
      alice_ = new test_support::tls_identity_t {test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"})};
      bob_ = new test_support::tls_identity_t {test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"})};
      config_ = new nvhttp_test::server_config_t {"nvhttp-serverinfo"};
      saved_ = new config::records_t {config::marrowby, config::input, config::stream, config::lossless_scaling, config::rtss,
                                      config::frame_limiter, config::audio, config::video, config::nvhttp};
      nvhttp_test::install_clients({make_record(uuid_for(1), "alice", alice_->cert_pem()),
                                    make_record(uuid_for(2), "bob", bob_->cert_pem(), nvhttp::perm_all & ~nvhttp::perm_server_cmd)});
      server_ = new nvhttp_test::running_gamestream_t {*config_};
    }

    static void TearDownTestSuite() {
      delete server_;
      nvhttp_test::clear_clients();
      {
        std::unique_lock lk {config::config_lock};
        config::frame_limiter = saved_->frame_limiter;
        config::video = saved_->video;
        config::marrowby.server_cmd = saved_->marrowby.server_cmd;
        config::nvhttp.marrowby_name = saved_->nvhttp.marrowby_name;
      }
      delete saved_;
      delete config_;
      delete bob_;
      delete alice_;
    }

    void SetUp() override {
      ASSERT_TRUE(server_->ready());
      std::unique_lock lk {config::config_lock};
      config::nvhttp.marrowby_name = "test-host";
      config::marrowby.server_cmd = {{"Sleep", "systemctl suspend", false}, {"Lock", "loginctl lock-session", false}};
      config::video.hevc_mode = 0;
      config::video.av1_mode = 0;
      config::video.sablewave = true;
      config::frame_limiter.frame_limiter_provider = "auto";
      config::frame_limiter.frame_limiter_enable = false;
      config::frame_limiter.frame_limiter_fps_limit = 59940;
      config::frame_limiter.frame_limiter_auto_virtual_framegen = 1;
      lk.unlock();
      // The codecs come from the probe cache; a success for these settings
      // stands in for the start-up probe.
      video::reset_probe_cache();
      video::record_probe_result(video::make_probe_cache_key(), true, {}, {.hevc_mode = 1, .av1_mode = 1, .sablewave_mode = 2});
    }

    void TearDown() override { video::reset_probe_cache(); }

    static test_support::xml_document_t fetch(bool tls, const test_support::tls_identity_t *who, test_support::http_reply_t *raw = nullptr) {
      auto reply = test_support::gamestream_get(tls ? config_->https_port() : config_->http_port(), tls, who, "/serverinfo");
      EXPECT_EQ(reply.status, 200);
      if (raw) {
        *raw = reply;
      }
      return test_support::parse_xml(reply.body);
    }

    static test_support::tls_identity_t *alice_;
    static test_support::tls_identity_t *bob_;
    static nvhttp_test::server_config_t *config_;
    static nvhttp_test::running_gamestream_t *server_;
    static config::records_t *saved_;
  };

  test_support::tls_identity_t *serverinfo::alice_ = nullptr;
  test_support::tls_identity_t *serverinfo::bob_ = nullptr;
  nvhttp_test::server_config_t *serverinfo::config_ = nullptr;
  nvhttp_test::running_gamestream_t *serverinfo::server_ = nullptr;
  config::records_t *serverinfo::saved_ = nullptr;

  TEST_F(serverinfo, plain_and_paired_documents) {
    const auto https = std::to_string(config_->https_port());
    const auto http = std::to_string(config_->http_port());
    // Fields both flavours share, then the ones that differ.
    auto expected = [&](bool paired) {
      std::vector<std::pair<std::string, std::string>> e {
        {"hostname", "test-host"},
        {"appversion", "7.1.431.-1"},
        {"GfeVersion", "3.23.0.74"},
        {"uniqueid", nvhttp::host_uniqueid},
        {"HttpsPort", https},
        {"ExternalPort", http},
        {"FrameLimiterSupported", "1"},
        {"FrameLimiterEnabled", "0"},
        {"VirtualDisplayFrameLimiterEnabled", "0"},
        {"FrameLimiterFpsLimitMilliHz", "59940"},
        {"VirtualDisplayCapable", "false"},
        {"VirtualDisplayDriverReady", "false"},
        {"VirtualDisplayHDRCapable", "false"},
        {"mac", "00:00:00:00:00:00"},  // the loopback interface's own
      };
      if (paired) {
        e.push_back({"ServerCommand", "Sleep"});
        e.push_back({"ServerCommand", "Lock"});
      }
      e.push_back({"Permission", paired ? std::to_string(nvhttp::perm_all) : "0"});
      e.push_back({"LocalIP", "127.0.0.1"});
      e.push_back({"MaxLumaPixelsHEVC", "0"});
      e.push_back({"ServerCodecModeSupport", std::to_string(0x1 | 0x7800000)});
      e.push_back({"PairStatus", paired ? "1" : "0"});
      if (paired) {
        e.push_back({"SableWaveHostLinkMbps", "0"});
        e.push_back({"SableWaveBandwidthProbeBytes", "33554432"});
      }
      e.push_back({"currentgame", "0"});
      e.push_back({"currentgameuuid", ""});
      e.push_back({"state", "MARROWBY_SERVER_FREE"});
      return e;
    };

    test_support::http_reply_t raw;
    const auto plain = fetch(false, nullptr, &raw);
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(*plain.root.attribute("status_code"), "200");
    EXPECT_EQ(elements(plain.root), expected(false));
    EXPECT_TRUE(plain.root.child("currentgameuuid")->empty_tag);
    EXPECT_EQ(raw.header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(raw.header("Pragma"), "no-cache");

    const auto paired = fetch(true, alice_, &raw);
    ASSERT_TRUE(paired.ok) << paired.error;
    EXPECT_EQ(elements(paired.root), expected(true));
    EXPECT_EQ(raw.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  }

  TEST_F(serverinfo, server_commands_need_their_permission) {
    test_support::log_capture_t logs {0, "nvhttp-serverinfo-log"};
    const auto doc = fetch(true, bob_);
    ASSERT_TRUE(doc.ok);
    const auto n = names(doc.root);
    EXPECT_EQ(std::count(n.begin(), n.end(), "ServerCommand"), 0);
    EXPECT_EQ(doc.root.child("PairStatus")->text, "1");
    const auto out = logs.out();
    const auto line = out.find("Get ServerCommand");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(out.rfind("Debug: ", line), std::string::npos);
  }

  TEST_F(serverinfo, probed_codecs_and_no_wavelet_rows_without_it) {
    {
      std::unique_lock lk {config::config_lock};
      config::video.hevc_mode = 3;
      config::video.av1_mode = 2;
      config::video.sablewave = false;
      config::frame_limiter.frame_limiter_provider = "Mango Hud";
      config::frame_limiter.frame_limiter_enable = true;
    }
    video::record_probe_result(video::make_probe_cache_key(), true, {}, {.hevc_mode = 3, .av1_mode = 2, .sablewave_mode = 1});
    const auto doc = fetch(true, alice_);
    ASSERT_TRUE(doc.ok);
    EXPECT_EQ(doc.root.child("MaxLumaPixelsHEVC")->text, "1869449984");
    EXPECT_EQ(doc.root.child("ServerCodecModeSupport")->text, std::to_string(0x1 | 0x100 | 0x200 | 0x10000));
    EXPECT_EQ(doc.root.child("SableWaveHostLinkMbps"), nullptr);
    EXPECT_EQ(doc.root.child("SableWaveBandwidthProbeBytes"), nullptr);
    EXPECT_EQ(doc.root.child("FrameLimiterEnabled")->text, "1");
    EXPECT_EQ(doc.root.child("VirtualDisplayFrameLimiterEnabled")->text, "0");
  }

  TEST_F(serverinfo, an_unpaired_request_reports_the_cache_and_never_probes) {
    video::reset_probe_cache();
    test_support::log_capture_t logs {0, "nvhttp-serverinfo-probe"};
    const auto doc = fetch(false, nullptr);
    ASSERT_TRUE(doc.ok);
    EXPECT_EQ(doc.root.child("MaxLumaPixelsHEVC")->text, "0");
    EXPECT_EQ(doc.root.child("ServerCodecModeSupport")->text, std::to_string(0x1));
    const auto out = logs.out();
    EXPECT_EQ(out.find("probing encoders now"), std::string::npos);
    EXPECT_EQ(out.find("Trying encoder"), std::string::npos);
  }

  TEST(serverinfo_codec_mask, table) {
    struct case_t {
      video::encoder_capabilities_t caps;
      std::uint32_t mask;
    };
    const case_t cases[] {
      {{}, 0x1},
      {{.hevc_mode = 2, .yuv444_hevc = true}, 0x80101},
      {{.hevc_mode = 3, .yuv444_hevc = true}, 0x1 | 0x100 | 0x80000 | 0x200 | 0x100000},
      {{.hevc_mode = 1, .yuv444_h264 = true, .yuv444_hevc = true}, 0x40001},
      {{.av1_mode = 2}, 0x10001},
      {{.av1_mode = 3, .yuv444_av1 = true}, 0x1 | 0x10000 | 0x200000 | 0x20000 | 0x400000},
      {{.sablewave_mode = 1}, 0x1},
      {{.sablewave_mode = 2}, 0x7800001},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(nvhttp::server_codec_mode_support(c.caps), c.mask) << std::hex << c.mask;
    }
  }

  TEST(serverinfo_frame_limiter, table) {
    struct case_t {
      const char *provider;
      bool enable;
      int virtual_display_mode;
      int framegen;  // 1 = disabled
      bool enabled, virtual_enabled;
    };
    const case_t cases[] {
      {"MangoHud", true, 0, 1, true, false},
      {"  mango-HUD ", false, 0, 1, false, false},
      {"mango_hud", false, 1, 0, true, true},
      {"auto", false, 1, 1, false, false},
      {"", true, 0, 0, true, true},
      {"Proton + MangoHud", false, 2, 0, true, true},
      {"rtss", true, 1, 0, false, false},
      {"lossless-scaling", true, 1, 0, false, false},
    };
    for (const auto &c : cases) {
      const auto flags = nvhttp::frame_limiter_flags(c.provider, c.enable, c.virtual_display_mode, c.framegen);
      EXPECT_EQ(flags.enabled, c.enabled) << c.provider;
      EXPECT_EQ(flags.virtual_display_enabled, c.virtual_enabled) << c.provider;
    }
  }

  class current_game: public testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
      {
        std::lock_guard lk {nvhttp::remote_ownership_mutex};
        nvhttp::remote_ownerships.clear();
      }
      {
        std::lock_guard lk {nvhttp::app_replacement_confirmations_mutex};
        nvhttp::app_replacement_confirmations.clear();
      }
      std::unique_lock lk {config::config_lock};
      config::input.enable_input_only_mode = false;
      config::video.remote_monitor_confirm_app_replacement = true;
    }

    static void arm(const std::string &uuid, std::uint64_t stamp, std::chrono::steady_clock::duration left) {
      std::lock_guard lk {nvhttp::app_replacement_confirmations_mutex};
      nvhttp::app_replacement_confirmations[uuid] = {stamp, 5, std::chrono::steady_clock::now() + left};
    }

    static bool armed(const std::string &uuid) {
      std::lock_guard lk {nvhttp::app_replacement_confirmations_mutex};
      return nvhttp::app_replacement_confirmations.contains(uuid);
    }

    nvhttp::running_game_view_t view = [] {
      nvhttp::running_game_view_t v;
      v.real_app_running = true;
      v.owner_uuid = "owner";
      v.start_stamp = 1234;
      return v;
    }();
  };

  TEST_F(current_game, owner_sees_it_others_do_not) {
    EXPECT_TRUE(nvhttp::running_game_visible_to("owner", view));
    EXPECT_FALSE(nvhttp::running_game_visible_to("other", view));
    EXPECT_FALSE(nvhttp::running_game_visible_to("", view));
    auto remote_input = view;
    remote_input.real_app_running = false;
    EXPECT_FALSE(nvhttp::running_game_visible_to("owner", remote_input));
  }

  TEST_F(current_game, replacement_confirmation_for_the_same_run) {
    arm("other", 1234, std::chrono::seconds {30});
    EXPECT_TRUE(nvhttp::running_game_visible_to("other", view));
    EXPECT_TRUE(armed("other"));

    arm("other", 999, std::chrono::seconds {30});  // armed for an earlier run
    EXPECT_FALSE(nvhttp::running_game_visible_to("other", view));
    EXPECT_FALSE(armed("other"));

    arm("other", 1234, -std::chrono::seconds {1});  // expired
    EXPECT_FALSE(nvhttp::running_game_visible_to("other", view));
    EXPECT_FALSE(armed("other"));

    {
      std::unique_lock lk {config::config_lock};
      config::video.remote_monitor_confirm_app_replacement = false;
    }
    arm("other", 1234, std::chrono::seconds {30});
    EXPECT_FALSE(nvhttp::running_game_visible_to("other", view));
  }

  TEST_F(current_game, ownerships_and_input_only_mode_hide_it) {
    arm("other", 1234, std::chrono::seconds {30});
    nvhttp::remote_ownership_record("someone", 1, 3);
    EXPECT_FALSE(nvhttp::running_game_visible_to("other", view));
    EXPECT_FALSE(armed("other"));
    // The owner still sees its game while another client holds an ownership,
    // but not while it holds one itself.
    EXPECT_TRUE(nvhttp::running_game_visible_to("owner", view));
    nvhttp::remote_ownership_record("owner", 1, 4);
    EXPECT_FALSE(nvhttp::running_game_visible_to("owner", view));
    nvhttp::remote_ownership_clear_client("owner");

    {
      std::unique_lock lk {config::config_lock};
      config::input.enable_input_only_mode = true;
    }
    EXPECT_FALSE(nvhttp::running_game_visible_to("owner", view));
  }

}  // namespace
