// Frame-generation policy, provider names, and the global Proton stream
// policy's helper (a recording stand-in of the Steam launcher).
#include "proc/frame_generation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <shared_mutex>
#include <thread>

#include "foundation/log_capture.h"
#include "proc/detail/programs.h"
#include "proc_fixture.h"

namespace {

  using namespace std::chrono_literals;

  TEST(FrameGeneration, ProviderNames) {
    for (const char *name : {"Proton", "mangohud-proton", "Proton+MangoHud", "  auto ", ""}) {
      EXPECT_TRUE(proc::limiter_provider_uses_proton(name)) << name;
    }
    EXPECT_FALSE(proc::limiter_method_uses_mangohud("Proton"));
    for (const char *name : {"mangohud-proton", "Proton+MangoHud", "  auto ", ""}) {
      EXPECT_TRUE(proc::limiter_method_uses_mangohud(name)) << name;
    }
    EXPECT_FALSE(proc::limiter_provider_uses_proton("mangohud"));
    EXPECT_FALSE(proc::limiter_method_uses_mangohud("mangohud"));

    for (const char *name : {"NVIDIA Smooth Motion", "smooth_motion", "nvidia"}) {
      EXPECT_EQ(proc::canonical_frame_generation_provider(name), "nvidia-smooth-motion") << name;
    }
    EXPECT_EQ(proc::canonical_frame_generation_provider("Game Provided"), "game-provided");
    EXPECT_EQ(proc::canonical_frame_generation_provider("lsfg"), "lossless-scaling");
    EXPECT_EQ(proc::canonical_frame_generation_provider(""), "lossless-scaling");
  }

  TEST(FrameGeneration, PolicyTable) {
    proc::frame_generation_inputs_t base;
    base.frame_generation_requested = true;
    base.frame_rate = 60;

    auto doubled = base;
    doubled.multiplier = 2;
    auto policy = proc::resolve_frame_generation_policy(doubled);
    EXPECT_EQ(policy.target_millihz, 120000u);
    EXPECT_EQ(policy.target_fps, 120u);
    EXPECT_EQ(policy.multiplier, 2);

    auto fixed = doubled;
    fixed.fixed_target_millihz = 59940;
    policy = proc::resolve_frame_generation_policy(fixed);
    EXPECT_EQ(policy.target_fps, 60u);
    EXPECT_EQ(policy.multiplier, 1);
    EXPECT_TRUE(policy.fixed_target);

    auto preferred = doubled;
    preferred.rate_millihz = 59940;
    preferred.fallback_rate_millihz = 30000;
    EXPECT_EQ(proc::resolve_frame_generation_policy(preferred).target_millihz, 119880u);

    auto overflow = doubled;
    overflow.multiplier = 3;
    overflow.rate_millihz = 2147483647;
    policy = proc::resolve_frame_generation_policy(overflow);
    EXPECT_EQ(policy.target_millihz, 4294967295u);
    EXPECT_EQ(policy.target_fps, 4294967u);

    struct capture_case_t {
      const char *method;
      const char *provider;
      bool default_switch;
      bool capture;
    };
    const capture_case_t captures[] = {
      {" WGC ", "", false, true}, {"ddx", "game", true, false}, {"kms", "game", false, true},
      {"kms", "", true, false}, {"", "", true, true}, {"", "Game Provided", false, true}, {"", "", false, false},
    };
    for (const auto &c : captures) {
      auto inputs = base;
      inputs.capture_method = c.method;
      inputs.provider = c.provider;
      inputs.capture_default_switch = c.default_switch;
      EXPECT_EQ(proc::resolve_frame_generation_policy(inputs).capture_switch, c.capture) << c.method << "/" << c.provider;
    }

    proc::frame_generation_inputs_t off;
    off.provider = "nvidia";
    policy = proc::resolve_frame_generation_policy(off);
    EXPECT_TRUE(policy.smooth_motion);
    EXPECT_TRUE(policy.limiter_switch);  // not Lossless Scaling
    EXPECT_TRUE(policy.capture_fallback_switch);
    EXPECT_FALSE(policy.target_fps);
    off.provider = "";
    EXPECT_FALSE(proc::resolve_frame_generation_policy(off).limiter_switch);
    off.lossless_switch = true;
    EXPECT_TRUE(proc::resolve_frame_generation_policy(off).limiter_switch);
  }

  // A stand-in of quillmere-steam-launch: records its arguments (one run per
  // line), prints what $STANDIN_REPLY says and keeps running.
  class ProtonPolicy: public testing::Test {
  protected:
    void SetUp() override {
      dir = test_support::make_temp_dir("proc-proton");
      program = dir + "/steam-launch";
      record = dir + "/record";
      proc_test::write_file(program, "#!/bin/sh\necho \"$*\" >> \"" + record + "\"\nprintf \"$(cat \"" + dir +
                                       "/reply\")\"\nexec sleep 60\n");
      ::chmod(program.c_str(), 0755);
      reply("READY 3\\n");
      proc::detail::set_steam_launch_program(program);
      std::unique_lock lock {config::config_lock};
      saved_limiter = config::frame_limiter;
      config::frame_limiter = {};
      config::frame_limiter.frame_limiter_enable = true;
      config::frame_limiter.frame_limiter_provider = "proton";
    }

    void TearDown() override {
      for (std::size_t slot = 0; slot < proc::proton_stream_policy::slot_count; ++slot) {
        proc::proton_stream_policy::clear_session(slot);
      }
      proc::detail::set_steam_launch_program({});
      {
        std::unique_lock lock {config::config_lock};
        config::frame_limiter = saved_limiter;
      }
      std::filesystem::remove_all(dir);
    }

    void reply(const std::string &text) {
      proc_test::write_file(dir + "/reply", text);
    }

    std::vector<std::string> runs() {
      std::ifstream in {record};
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      return lines;
    }

    static proc::frame_generation_policy_t rate(std::int32_t frame_rate, std::int32_t rate_millihz = 0) {
      proc::frame_generation_policy_t policy;
      policy.frame_rate = frame_rate;
      policy.rate_millihz = rate_millihz;
      return policy;
    }

    static bool logged(test_support::log_capture_t &logs, const std::string &fragment) {
      for (const auto &line : logs.lines()) {
        if (line.find(fragment) != std::string::npos) {
          return true;
        }
      }
      return false;
    }

    std::string dir;
    std::string program;
    std::string record;
    config::frame_limiter_t saved_limiter;
  };

  TEST_F(ProtonPolicy, HelperStartsOnceAndStopsWithTheLastSlot) {
    test_support::log_capture_t logs {0, "proc-log"};
    proc::proton_stream_policy::set_session(0, rate(0, 59940), 0, false);
    proc::proton_stream_policy::set_session(0, rate(0, 59940), 0, false);  // unchanged: nothing starts
    logs.stop();
    auto lines = runs();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "--global proton 59940 custom 0 late 0 0 sdr 0 1");
    EXPECT_TRUE(logged(logs, "Global Linux Proton stream policy ready in sdr mode with proton limiting at 59.94 FPS for external launches (3 installations)."));

    // Slot 2 with HDR: colour from all slots, frame settings from slot 0.
    proc::proton_stream_policy::set_session(2, rate(144), 2, true);
    lines = runs();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "--global proton 59940 custom 0 late 0 0 hdr 1 1");

    proc::proton_stream_policy::clear_session(0);
    lines = runs();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "--global proton 144000 custom 0 late 0 0 hdr 1 1");

    test_support::log_capture_t quiet {0, "proc-log"};
    proc::proton_stream_policy::clear_session(2);
    quiet.stop();
    EXPECT_TRUE(quiet.lines().empty());
    EXPECT_EQ(runs().size(), 3u);
  }

  TEST_F(ProtonPolicy, LimitsAndProviders) {
    {
      std::unique_lock lock {config::config_lock};
      config::frame_limiter.frame_limiter_fps_limit = 60000;
    }
    proc::proton_stream_policy::set_session(0, rate(0, 144000), 1, false);
    EXPECT_EQ(runs().back(), "--global proton 60000 custom 0 late 0 0 sdr10 0 1");

    {
      // MangoHud is not installed here: the limiter falls back to disabled.
      std::unique_lock lock {config::config_lock};
      config::frame_limiter.frame_limiter_provider = "mangohud";
      config::frame_limiter.frame_limiter_fps_limit = 0;
    }
    proc::proton_stream_policy::set_session(0, rate(2000000), 0, false);
    EXPECT_EQ(runs().back(), "--global disabled 0 custom 0 late 0 0 sdr 0 1");

    {
      std::unique_lock lock {config::config_lock};
      config::frame_limiter.frame_limiter_provider = "proton";
    }
    proc::proton_stream_policy::set_session(0, rate(2000000), 0, false);
    EXPECT_EQ(runs().back(), "--global proton 1000000 custom 0 late 0 0 sdr 0 1");
    proc::proton_stream_policy::set_session(0, rate(60), 0, false);
    EXPECT_EQ(runs().back(), "--global proton 60000 custom 0 late 0 0 sdr 0 1");

    {
      // Not enabled and no frame generation: no limit.
      std::unique_lock lock {config::config_lock};
      config::frame_limiter.frame_limiter_enable = false;
    }
    proc::proton_stream_policy::set_session(0, rate(60), 0, false);
    EXPECT_EQ(runs().back(), "--global disabled 0 custom 0 late 0 0 sdr 0 1");
  }

  TEST_F(ProtonPolicy, AHelperThatIsNotReadyIsStoppedAndRetried) {
    reply("WORKING\\n");
    test_support::log_capture_t logs {0, "proc-log"};
    proc::proton_stream_policy::set_session(0, rate(60), 0, false);
    logs.stop();
    EXPECT_TRUE(logged(logs, "Global Linux Proton stream policy could not prepare external launches; managed launches remain available."));
    reply("READY 1\\n");
    proc::proton_stream_policy::set_session(0, rate(60), 0, false);  // unchanged inputs, but nothing runs
    EXPECT_EQ(runs().size(), 2u);

    proc::detail::set_steam_launch_program(dir + "/missing");
    proc::proton_stream_policy::clear_session(0);
    test_support::log_capture_t missing {0, "proc-log"};
    proc::proton_stream_policy::set_session(0, rate(60), 0, false);
    missing.stop();
    EXPECT_TRUE(logged(missing, "Global Linux limiter: "));
  }

  TEST_F(ProtonPolicy, MachineHostGoesThroughTheSessionBroker) {
    proc::detail::set_session_exec_program(program);
    ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    proc::proton_stream_policy::set_session(0, rate(60), 2, true);
    ::unsetenv("QUILLMERE_MACHINE_HOST");
    proc::detail::set_session_exec_program({});
    EXPECT_EQ(runs().back(), "global-limiter proton 60000 custom 0 late hdr 1 1");
  }

}  // namespace
