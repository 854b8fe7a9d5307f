// Frame-limiter hand-off: limits, the state file, LD_PRELOAD and the
// Lossless Scaling settings.
#include "proc/limiter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "proc_fixture.h"

namespace {

  proc::frame_generation_policy_t policy_of(std::int32_t frame_rate, std::int32_t rate_millihz, std::optional<std::int32_t> limit_override,
                                            bool framegen = false) {
    proc::frame_generation_policy_t policy;
    policy.frame_rate = frame_rate;
    policy.rate_millihz = rate_millihz;
    policy.limit_override = limit_override;
    policy.frame_generation_requested = framegen;
    return policy;
  }

  TEST(Limiter, MangohudLimitTable) {
    struct limit_case_t {
      const char *what;
      std::string provider;
      bool enabled;
      bool auto_framegen;
      proc::frame_generation_policy_t policy;
      std::int32_t configured;
      std::optional<std::string> text;  // nothing: inactive
    };
    const limit_case_t cases[] = {
      {"rate in millihertz", "mangohud", true, false, policy_of(60, 59940, {}), 0, "59.94"},
      {"configured limit wins", "MangoHud", true, false, policy_of(60, 59940, 90), 144000, "144"},
      {"whole hertz", "mangohud_proton", true, false, policy_of(60, 0, {}), 0, "60"},
      {"millihertz frame rate", "proton", true, false, policy_of(60000, 0, {}), 0, "60"},
      {"override", "auto", true, false, policy_of(60, 0, 90), 0, "90"},
      {"override overflows", "auto", true, false, policy_of(60, 0, 5000000), 0, "1000"},
      {"override overflows, configured", "auto", true, false, policy_of(60, 0, 5000000), 30000, "30"},
      {"capped", "auto", true, false, policy_of(2000000, 0, {}), 0, "1000"},
      {"negative rate", "auto", true, false, policy_of(60, -5, {}), 0, "1000"},
      {"no rate", "auto", true, false, policy_of(0, 0, {}), 0, std::nullopt},
      {"no rate, configured", "auto", true, false, policy_of(0, 0, {}), 45500, "45.5"},
      {"other provider", "lossless", true, false, policy_of(60, 0, {}), 0, std::nullopt},
      {"disabled", "auto", false, true, policy_of(60, 0, {}), 0, std::nullopt},
      {"disabled, frame generation", "auto", false, true, policy_of(60, 0, {}, true), 0, "60"},
      {"disabled, auto off", "auto", false, false, policy_of(60, 0, {}, true), 0, std::nullopt},
    };
    for (const auto &c : cases) {
      auto limit = proc::compute_mangohud_limit(c.provider, c.enabled, c.auto_framegen, c.policy, c.configured);
      EXPECT_EQ(limit.active, c.text.has_value()) << c.what;
      if (c.text) {
        EXPECT_EQ(limit.limit_text, *c.text) << c.what;
      }
    }
    // A client's 60 is 60 Hz, never 0.060.
    EXPECT_EQ(proc::rate_to_millihz(60), 60000);
    EXPECT_EQ(proc::rate_to_millihz(999), 999000);
    EXPECT_EQ(proc::rate_to_millihz(1000), 1000);
    EXPECT_EQ(proc::millihz_text(1000000), "1000");
    EXPECT_EQ(proc::millihz_text(59940), "59.94");
    EXPECT_EQ(proc::millihz_text(1), "0.001");
    EXPECT_EQ(proc::client_fps_text(60), "60.000");
    EXPECT_EQ(proc::client_fps_text(60000), "60.000");
    EXPECT_EQ(proc::client_fps_text(59940), "59.940");
    EXPECT_EQ(proc::client_fps_text(1), "1.000");
    EXPECT_EQ(proc::client_fps_text(0), "");
  }

  class LimiterState: public testing::Test {
  protected:
    void SetUp() override {
      dir = test_support::make_temp_dir("proc-limiter");
      for (const char *name : {"QUILLMERE_MANGOHUD_STATE_DIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "HOME"}) {
        if (const char *value = std::getenv(name)) {
          saved.emplace_back(name, value);
        }
        ::unsetenv(name);
      }
    }

    void TearDown() override {
      for (const char *name : {"QUILLMERE_MANGOHUD_STATE_DIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "HOME"}) {
        ::unsetenv(name);
      }
      for (const auto &[name, value] : saved) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::filesystem::remove_all(dir);
    }

    std::string dir;
    std::vector<std::pair<std::string, std::string>> saved;
  };

  TEST_F(LimiterState, FolderByEnvironment) {
    EXPECT_EQ(proc::mangohud_state_dir(), "");
    EXPECT_EQ(proc::write_limiter_state_file("440", "mangohud", false, "60", "custom", "late"), "");
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(proc::mangohud_state_dir(), "/h/.config/quillmere/mangohud-runtime");
    ::setenv("XDG_CONFIG_HOME", "/c", 1);
    EXPECT_EQ(proc::mangohud_state_dir(), "/c/quillmere/mangohud-runtime");
    ::setenv("XDG_RUNTIME_DIR", "/r", 1);
    EXPECT_EQ(proc::mangohud_state_dir(), "/r/quillmere/mangohud");
    ::setenv("QUILLMERE_MANGOHUD_STATE_DIR", "", 1);  // empty: not set
    EXPECT_EQ(proc::mangohud_state_dir(), "/r/quillmere/mangohud");
    ::setenv("QUILLMERE_MANGOHUD_STATE_DIR", "/s", 1);
    EXPECT_EQ(proc::mangohud_state_dir(), "/s");

    EXPECT_EQ(proc::limiter_state_file_path("440"), "/s/440.state");
    EXPECT_EQ(proc::limiter_state_file_path("00"), "/s/00.state");
    for (const char *bad : {"0", "", "44a", "-1", "../x", "4 4"}) {
      EXPECT_EQ(proc::limiter_state_file_path(bad), "") << bad;
    }
  }

  TEST_F(LimiterState, WrittenPrivatelyAndAtomically) {
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    const auto state_dir = std::filesystem::path {dir} / "quillmere" / "mangohud";
    const auto before = std::chrono::system_clock::now();
    auto path = proc::write_limiter_state_file("440", "mangohud-proton", true, "59.94", "2", "early");
    ASSERT_EQ(path, state_dir / "440.state");

    std::ifstream in {path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "version=2");
    EXPECT_EQ(lines[1], "provider=mangohud-proton");
    EXPECT_EQ(lines[2], "limit=59.94");
    EXPECT_EQ(lines[3], "preset=2");
    EXPECT_EQ(lines[4], "always_show_graph=1");
    EXPECT_EQ(lines[5], "limiter_method=early");
    EXPECT_EQ(lines[6], "owner_pid=" + std::to_string(::getpid()));
    const auto expires = std::stoll(lines[7].substr(std::string {"expires="}.size()));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_GE(expires, now + 3600);
    EXPECT_LE(expires, now + 3602);

    struct stat st {};
    ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Presets and methods outside the accepted words; the folder's mode is
    // put right again.
    ::chmod(state_dir.c_str(), 0755);
    path = proc::write_limiter_state_file("440", "mangohud", false, "60", "5", "Early");
    std::ifstream again {path};
    std::string text {std::istreambuf_iterator<char> {again}, {}};
    EXPECT_NE(text.find("preset=custom\n"), std::string::npos);
    EXPECT_NE(text.find("limiter_method=late\n"), std::string::npos);
    EXPECT_NE(text.find("always_show_graph=0\n"), std::string::npos);
    ASSERT_EQ(::stat(state_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // No temporary file is left behind.
    std::size_t files = 0;
    for (const auto &entry : std::filesystem::directory_iterator {state_dir}) {
      EXPECT_EQ(entry.path().filename(), "440.state");
      ++files;
    }
    EXPECT_EQ(files, 1u);
  }

  TEST_F(LimiterState, FailuresLeaveNothingBehind) {
    // The state folder is a file: it cannot be made.
    proc_test::write_file(dir + "/blocked", "x");
    ::setenv("QUILLMERE_MANGOHUD_STATE_DIR", (dir + "/blocked").c_str(), 1);
    EXPECT_EQ(proc::write_limiter_state_file("440", "mangohud", false, "60", "custom", "late"), "");

    // The state file's name is taken by a folder: the rename fails.
    ::setenv("QUILLMERE_MANGOHUD_STATE_DIR", (dir + "/state").c_str(), 1);
    std::filesystem::create_directories(dir + "/state/440.state/inside");
    EXPECT_EQ(proc::write_limiter_state_file("440", "mangohud", false, "60", "custom", "late"), "");
    std::size_t entries = 0;
    for (const auto &entry : std::filesystem::directory_iterator {dir + "/state"}) {
      EXPECT_EQ(entry.path().filename(), "440.state");
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(proc::write_limiter_state_file("0", "mangohud", false, "60", "custom", "late"), "");
  }

  TEST(Limiter, LdPreloadShim) {
    const std::string shim {proc::mangohud_shim};
    EXPECT_EQ(proc::ld_preload_with_shim(""), shim);
    EXPECT_EQ(proc::ld_preload_with_shim("/lib/a.so"), "/lib/a.so:" + shim);
    EXPECT_EQ(proc::ld_preload_with_shim("/lib/a.so:" + shim + ":/lib/b.so"), "/lib/a.so:" + shim + ":/lib/b.so");
    EXPECT_EQ(proc::ld_preload_without_shim("/lib/a.so::" + shim + ":/lib/b.so"), "/lib/a.so:/lib/b.so");
    EXPECT_EQ(proc::ld_preload_without_shim(shim), "");
    EXPECT_EQ(proc::ld_preload_without_shim(""), "");
  }

  TEST(Limiter, LosslessScalingSettings) {
    proc::ctx_t app;
    app.lossless_scaling_profile = "ReCoMmEnDeD";
    auto recommended = proc::make_lossless_scaling_settings(app, true);
    EXPECT_EQ(recommended.profile, "recommended");
    EXPECT_EQ(recommended.capture_api, "WGC");
    EXPECT_EQ(recommended.queue_target, 0);
    EXPECT_EQ(recommended.hdr, true);
    EXPECT_EQ(recommended.framegen_mode, "LSFG3");
    EXPECT_EQ(recommended.lsfg3_mode, "ADAPTIVE");
    EXPECT_EQ(recommended.performance_mode, true);
    EXPECT_EQ(recommended.scaling_type, "Off");
    EXPECT_EQ(recommended.resolution_factor, 1.0);
    EXPECT_FALSE(recommended.sharpness);

    struct custom_case_t {
      proc::lossless_scaling_profile_t options;
      std::string scaling_type;
      double factor;
      std::optional<std::int64_t> sharpness;
    };
    auto options = [](const char *type, std::optional<std::int64_t> scale, std::optional<std::int64_t> sharpening) {
      proc::lossless_scaling_profile_t o;
      o.scaling_type = type;
      o.resolution_scale = scale;
      o.sharpening = sharpening;
      return o;
    };
    const custom_case_t cases[] = {
      {options("BCAS", 75, {}), "BicubicCAS", 1.33, std::nullopt},
      {options("fsr", 66, 0), "FSR", 1.52, 1},
      {options("fsr", 5, 15), "FSR", 10.0, 10},
      {options("nis", 250, {}), "NIS", 1.0, 5},
      {options("xbr", 50, 3), "XBR", 2.0, std::nullopt},
      {options("bogus", 50, 3), "Off", 1.0, std::nullopt},
    };
    for (const auto &c : cases) {
      proc::ctx_t custom;
      custom.lossless_scaling_custom = c.options;
      auto settings = proc::make_lossless_scaling_settings(custom, false);
      EXPECT_EQ(settings.profile, "custom");
      EXPECT_FALSE(settings.capture_api);
      EXPECT_FALSE(settings.framegen_mode);
      EXPECT_EQ(settings.scaling_type, c.scaling_type) << c.scaling_type;
      EXPECT_DOUBLE_EQ(settings.resolution_factor.value(), c.factor) << c.scaling_type;
      EXPECT_EQ(settings.sharpness, c.sharpness) << c.scaling_type;
    }

    proc::ctx_t anime;
    anime.lossless_scaling_custom.scaling_type = "anime4k";
    anime.lossless_scaling_custom.anime4k_size = "m";
    anime.lossless_scaling_custom.flow_scale = 150;
    auto settings = proc::make_lossless_scaling_settings(anime, true);
    EXPECT_EQ(settings.anime4k_type, "M");
    EXPECT_EQ(settings.anime4k_vrs, false);
    EXPECT_EQ(settings.flow_scale, 100);
    EXPECT_EQ(settings.framegen_mode, "LSFG3");
    EXPECT_FALSE(settings.lsfg3_mode);
    proc::ctx_t ls1;
    ls1.lossless_scaling_custom.scaling_type = "ls1";
    EXPECT_EQ(proc::make_lossless_scaling_settings(ls1, false).ls1_sharpness, 5);
  }

  TEST(Limiter, OptionalIntegersInTheLaunchEnvironment) {
    proc::set_env_optional_int("QM_TEST_LIMIT", 90);
    proc::set_env_optional_int("QM_TEST_EMPTY", std::nullopt);
    std::lock_guard lock {proc::proc_mutex};
    EXPECT_EQ(boost_process_shim::env_at(proc::proc.env, "QM_TEST_LIMIT").value, "90");
    EXPECT_EQ(boost_process_shim::env_at(proc::proc.env, "QM_TEST_EMPTY").value, "");
  }

}  // namespace
