// The launch: the environment it writes from the client's request and the
// entry, the Gaming Mode refusal, the one-time Smooth Motion layer search,
// and its exclusion from the end, the running check and the snapshot.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/capture_backends.h"
#include "proc/detail/lifecycle.h"
#include "proc_fixture.h"
#include "session/launch_session.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::eventually;
  using proc_test::load_app;
  using proc_test::logged;

  // The value of a variable of the launch environment; "<unset>" when the
  // launch wrote no entry of that name.
  std::string env_value(const std::string &name) {
    std::lock_guard lock {proc::proc_mutex};
    for (const auto &entry : proc::proc.env) {
      if (entry.name == name) {
        return entry.value;
      }
    }
    return "<unset>";
  }

  // A PATH entry holding an executable "mangohud", for the launch's search.
  class fake_mangohud_t {
  public:
    explicit fake_mangohud_t(const std::filesystem::path &dir):
        saved_ {std::getenv("PATH") ? std::getenv("PATH") : ""} {
      const auto bin = dir / "bin";
      proc_test::write_file(bin / "mangohud", "#!/bin/sh\nexec \"$@\"\n");
      std::filesystem::permissions(bin / "mangohud", std::filesystem::perms::owner_all);
      ::setenv("PATH", (bin.string() + ":" + saved_).c_str(), 1);
    }
    ~fake_mangohud_t() {
      ::setenv("PATH", saved_.c_str(), 1);
    }
    fake_mangohud_t(const fake_mangohud_t &) = delete;
    fake_mangohud_t &operator=(const fake_mangohud_t &) = delete;

  private:
    std::string saved_;
  };

  // What the application sees of the client's request and of the entry.
  TEST(LaunchEnvironment, TheClientAndTheEntryAsVariables) {
    struct env_case_t {
      const char *name;
      json entry;  // keys added to the entry
      std::function<void(rtsp_stream::launch_session_t &)> request;
      bool compatibility_mode;
      bool mangohud_limit;  // the MangoHud limiter at 59.94 frames per second
      std::map<std::string, std::string> expected;
      std::pair<std::int32_t, std::int32_t> record_size;  // what the launch record is told
    };
    const auto mode = [](std::int32_t w, std::int32_t h, std::int32_t fps, std::uint32_t client_scale = 100) {
      return [=](rtsp_stream::launch_session_t &s) {
        s.width = w;
        s.height = h;
        s.refresh_mhz = fps;
        s.scale_factor = client_scale;
      };
    };
    const env_case_t cases[] = {
      {"no mode given", json::object(), mode(0, 0, 60000), false, false,
       {{"MARROWBY_CLIENT_WIDTH", "1920"}, {"MARROWBY_CLIENT_HEIGHT", "1080"}, {"VELTRA_CLIENT_RENDER_WIDTH", "1920"},
        {"VELTRA_CLIENT_SCALE_FACTOR", "100"}},
       {1920, 1080}},
      {"client scale 150 %", json::object(), mode(1920, 1080, 60000, 150), false, false,
       {{"MARROWBY_CLIENT_WIDTH", "2880"}, {"MARROWBY_CLIENT_HEIGHT", "1620"}, {"VELTRA_CLIENT_WIDTH", "2880"},
        {"VELTRA_CLIENT_RENDER_WIDTH", "2880"}, {"VELTRA_CLIENT_RENDER_HEIGHT", "1620"}, {"VELTRA_CLIENT_SCALE_FACTOR", "150"}},
       {2880, 1620}},
      {"entry scale 75 % truncates and stays even", {{"scale-factor", 75}}, mode(1366, 768, 60000, 150), false, false,
       {{"MARROWBY_CLIENT_WIDTH", "1024"}, {"MARROWBY_CLIENT_HEIGHT", "576"}, {"VELTRA_CLIENT_SCALE_FACTOR", "75"}},
       {1024, 576}},
      {"59.94 Hz", json::object(), mode(1920, 1080, 59940), false, false,
       {{"MARROWBY_CLIENT_FPS", "59.940"}, {"VELTRA_CLIENT_FPS", "59940"}},
       {1920, 1080}},
      {"59.94 Hz in compatibility mode", json::object(), mode(1920, 1080, 59940), true, false,
       {{"MARROWBY_CLIENT_FPS", "60.000000"}, {"VELTRA_CLIENT_FPS", "59940"}},
       {1920, 1080}},
      {"1000 Hz is cut to seven characters", json::object(), mode(1920, 1080, 1000000), false, false,
       {{"MARROWBY_CLIENT_FPS", "1000.00"}, {"VELTRA_CLIENT_FPS", "1000000"}},
       {1920, 1080}},
      {"a whole-Hz rate of the launch record", json::object(), mode(1920, 1080, 60), false, false,
       {{"MARROWBY_CLIENT_FPS", "60.000"}, {"VELTRA_CLIENT_FPS", "60000"}},
       {1920, 1080}},
      {"Lossless Scaling at 120 Hz", {{"lossless-scaling-framegen", true}, {"frame-generation-provider", "lossless-scaling"}},
       mode(1920, 1080, 120000), false, false,
       {{"MARROWBY_LOSSLESS_SCALING_ENABLED", "1"}, {"MARROWBY_LOSSLESS_SCALING_FRAMEGEN", "1"},
        {"MARROWBY_LOSSLESS_SCALING_TARGET_FPS", "120.000000"}, {"MARROWBY_LOSSLESS_SCALING_RTSS_LIMIT", "60"}},
       {1920, 1080}},
      {"no Lossless Scaling", json::object(), mode(1920, 1080, 120000), false, false,
       {{"MARROWBY_LOSSLESS_SCALING_ENABLED", ""}, {"MARROWBY_LOSSLESS_SCALING_TARGET_FPS", ""}},
       {1920, 1080}},
      {"MangoHud at 59.94 Hz", json::object(), mode(1920, 1080, 59940), false, true,
       {{"MANGOHUD", "1"}, {"MANGOHUD_CONFIG", "read_cfg,fps_limit_method=late,fps_limit=59.94"}, {"MANGOHUD_FPS_LIMIT", ""}},
       {1920, 1080}},
      {"MangoHud at 60 Hz", json::object(), mode(1920, 1080, 60000), false, true,
       {{"MANGOHUD", "1"}, {"MANGOHUD_CONFIG", "read_cfg,fps_limit_method=late,fps_limit=60"}, {"MANGOHUD_FPS_LIMIT", "60"}},
       {1920, 1080}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      app_dir_t dir {"proc-env"};
      fake_mangohud_t mangohud {dir.dir};
      const auto saved_limiter = config::frame_limiter;
      const bool saved_compat = config::marrowby.envvar_compatibility_mode;
      config::marrowby.envvar_compatibility_mode = c.compatibility_mode;
      if (c.mangohud_limit) {
        config::frame_limiter.frame_limiter_enable = true;
        config::frame_limiter.frame_limiter_provider = "mangohud";
        config::frame_limiter.frame_limiter_fps_limit = 0;  // the client's rate
      }
      auto entry = c.entry;
      entry["auto-detach"] = false;
      auto app = load_app(dir, entry);
      auto session = std::make_shared<rtsp_stream::launch_session_t>();
      c.request(*session);
      ASSERT_EQ(proc::proc.launch_app(app, session), 0);
      for (const auto &[name, value] : c.expected) {
        EXPECT_EQ(env_value(name), value) << name;
      }
      EXPECT_EQ(session->width, c.record_size.first);
      EXPECT_EQ(session->height, c.record_size.second);
      EXPECT_EQ(env_value("VELTRA_APP_STATUS"), "RUNNING");
      config::frame_limiter = saved_limiter;
      config::marrowby.envvar_compatibility_mode = saved_compat;
    }
  }

  // In a gamescope session a Steam entry whose id is not a usable number is
  // refused with 400, and nothing of the half-started launch stays.
  TEST(LaunchEnvironment, GamingModeRefusesAnUnusableSteamId) {
    const auto saved = platf::capture_backends;
    platf::capture_backends |= platf::bit(platf::capture_backend_e::gamescope);
    for (const char *steam_id : {"0", "57a"}) {
      SCOPED_TRACE(steam_id);
      app_dir_t dir {"proc-gaming"};
      const auto trace = dir.dir / "trace";
      auto app = load_app(dir, {{"steam-id", steam_id},
                                {"prep-cmd", json::array({{{"do", "sh -c \"echo do >> " + trace.string() + "\""}, {"undo", ""}}})},
                                {"exclude-global-prep-cmd", true},
                                {"cmd", "sleep 637"},
                                {"auto-detach", false}});
      test_support::log_capture_t logs {0, "proc-log"};
      EXPECT_EQ(proc::proc.launch_app(app, nullptr), 400);
      EXPECT_TRUE(test_support::wait_logged(logs, std::string {"Invalid Steam app ID for Gaming Mode launch: ["} + steam_id + "]."));
      logs.stop();
      EXPECT_FALSE(std::filesystem::exists(trace)) << "no command runs";
      EXPECT_EQ(proc::proc.running_app_id.load(), -1) << "the half-started launch was ended";
      EXPECT_EQ(proc::proc.running(), 0);
      EXPECT_FALSE(proc::proc.running_app_snapshot().running);
    }
    platf::capture_backends = saved;
  }

  // The child: the three implicit-layer folders covered by fixtures in a
  // private mount namespace of this thread.
  TEST(SmoothMotion, DISABLED_layer_search) {
    if (test_support::child_scenario().empty()) {
      QM_SKIP_CHILD_ONLY() << "runs as a child of SmoothMotion.LayerSearchOverTheImplicitLayerFolders";
    }
    test_support::temp_dir_t root {"proc-layers"};
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      QM_SKIP_MACHINE() << "no private mount namespace: " << std::strerror(errno);
    }
    const std::filesystem::path folders[] {"/etc/vulkan/implicit_layer.d", "/usr/local/share/vulkan/implicit_layer.d",
                                           "/usr/share/vulkan/implicit_layer.d"};
    const std::string layer = R"({"layer": {"name": "VK_LAYER_NV_present", "library_path": "libnvidia-present.so.1"}})";
    // Each folder gets a fixture of its own. A folder missing on this
    // machine is made under a tmpfs over its nearest folder that exists
    // (never the machine's own folders), when that is deep enough to hide
    // nothing the test needs.
    std::vector<std::filesystem::path> fixtures;
    for (std::size_t i = 0; i < std::size(folders); ++i) {
      const auto fixture = std::filesystem::path {root.path} / std::to_string(i);
      std::filesystem::create_directories(fixture);
      fixtures.push_back(fixture);
      std::error_code ec;
      if (!std::filesystem::is_directory(folders[i], ec)) {
        auto existing = folders[i].parent_path();
        while (!std::filesystem::is_directory(existing, ec)) {
          existing = existing.parent_path();
        }
        if (existing == "/" || existing == "/etc" || existing == "/usr" || existing == "/usr/share" || existing == "/usr/local") {
          QM_SKIP_MACHINE() << folders[i] << " is missing and only " << existing << " could hold it";
        }
        ASSERT_EQ(::mount("tmpfs", existing.c_str(), "tmpfs", 0, "mode=0755"), 0) << existing << ": " << std::strerror(errno);
        std::filesystem::create_directories(folders[i]);
      }
      ASSERT_EQ(::mount(fixture.c_str(), folders[i].c_str(), nullptr, MS_BIND, nullptr), 0) << folders[i] << ": " << std::strerror(errno);
    }
    const auto reset = [&] {
      for (const auto &fixture : fixtures) {
        for (const auto &file : std::filesystem::directory_iterator {fixture}) {
          std::filesystem::remove_all(file.path());
        }
      }
    };

    struct layer_case_t {
      const char *name;
      std::function<void()> write;
      bool installed;
    };
    const layer_case_t cases[] {
      {"empty folders", [] {}, false},
      {"the layer in the last folder", [&] { proc_test::write_file(fixtures[2] / "nv_present.json", layer); }, true},
      {"the layer name without NVIDIA's library",
       [&] { proc_test::write_file(fixtures[0] / "other.json", R"({"layer": {"name": "VK_LAYER_NV_present", "library_path": "x.so"}})"); },
       false},
      {"not a .json file", [&] { proc_test::write_file(fixtures[1] / "nv_present.txt", layer); }, false},
      {"a folder named .json", [&] { std::filesystem::create_directories(fixtures[0] / "dir.json" / "x.json"); }, false},
      {"among other layers of the first folder",
       [&] {
         proc_test::write_file(fixtures[0] / "a.json", R"({"layer": {"name": "VK_LAYER_MESA_device_select"}})");
         proc_test::write_file(fixtures[0] / "z.json", layer);
       },
       true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      reset();
      c.write();
      EXPECT_EQ(proc::detail::nvidia_present_layer_installed(), c.installed);
    }

    // A launch asks once per run: the first answer holds after the layer
    // appears.
    reset();
    app_dir_t dir {"proc-smooth"};
    auto app = load_app(dir, {{"frame-generation-provider", "nvidia-smooth-motion"}, {"auto-detach", false}});
    const std::string missing = "NVIDIA Smooth Motion was selected, but the VK_LAYER_NV_present implicit Vulkan layer was not found.";
    for (int launch = 0; launch < 2; ++launch) {
      SCOPED_TRACE(launch);
      test_support::log_capture_t logs {0, "proc-log"};
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
      EXPECT_TRUE(test_support::wait_logged(logs, "NVIDIA Smooth Motion enabled for the application launch."));
      EXPECT_TRUE(test_support::wait_logged(logs, missing));
      logs.stop();
      EXPECT_EQ(env_value("NVPRESENT_ENABLE_SMOOTH_MOTION"), "1");
      proc_test::write_file(fixtures[2] / "nv_present.json", layer);
    }
  }

  TEST(SmoothMotion, LayerSearchOverTheImplicitLayerFolders) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "bind mounts need root";
    }
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("SmoothMotion.DISABLED_layer_search", "layers"));
  }

  // Launch, the end, the running check and the snapshot: while an end
  // waits on an undo command a launch is refused at once (its prepare
  // commands never run), the running check answers without waiting, and
  // every snapshot is one launch's whole state.
  TEST(LaunchExclusion, LaunchTerminateRunningAndSnapshot) {
    app_dir_t dir {"proc-exclusion"};
    const auto trace = dir.dir / "trace";
    const auto release = dir.dir / "release";
    const auto undo_started = dir.dir / "undo-started";
    const std::string hold = "sh -c \"touch " + undo_started.string() + "; while [ ! -e " + release.string() +
                             " ]; do sleep 0.05; done; echo undoA >> " + trace.string() + "\"";
    dir.load(json::array({
      {{"name", "A"}, {"uuid", "11111111-2222-4333-8444-00000000000a"}, {"cmd", "sleep 638"}, {"auto-detach", false},
       {"exclude-global-prep-cmd", true}, {"prep-cmd", json::array({{{"do", "true"}, {"undo", hold}}})}},
      {{"name", "B"}, {"uuid", "11111111-2222-4333-8444-00000000000b"}, {"cmd", "sleep 639"}, {"auto-detach", false},
       {"exclude-global-prep-cmd", true},
       {"prep-cmd", json::array({{{"do", "sh -c \"echo doB >> " + trace.string() + "\""}, {"undo", ""}}})}},
    }));
    auto a = proc::find_app_by_uuid("0", "11111111-2222-4333-8444-00000000000a");
    auto b = proc::find_app_by_uuid("0", "11111111-2222-4333-8444-00000000000b");
    ASSERT_TRUE(a && b);
    const auto session = [](const std::string &client, std::uint64_t generation) {
      auto s = std::make_shared<rtsp_stream::launch_session_t>();
      s->unique_id = client;
      s->desired_generation = generation;
      return s;
    };
    ASSERT_EQ(proc::proc.launch_app(*a, session("CLIENT-A", 7)), 0);
    const auto id_a = proc::detail::id_number(a->id);

    // Every snapshot taken meanwhile is one whole state.
    std::atomic<bool> watching {true};
    std::atomic<int> mixed {0};
    std::atomic<int> taken {0};
    std::thread watcher {[&] {
      using state_t = std::tuple<bool, std::string, std::uint64_t>;
      const std::set<state_t> whole {{false, "", 0}, {true, "CLIENT-A", 7}, {true, "CLIENT-B", 9}};
      while (watching) {
        const auto s = proc::proc.running_app_snapshot();
        if (!whole.contains(state_t {s.running, s.display_client_id, s.display_generation})) {
          ++mixed;
        }
        ++taken;
      }
    }};

    std::thread ender {[] { proc::proc.terminate(false, false, false, false); }};
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(undo_started); }));
    // The end is under way: the running check answers at once and ends
    // nothing; the snapshot still shows A whole.
    EXPECT_EQ(proc::proc.running(), id_a);
    const auto during = proc::proc.running_app_snapshot();
    EXPECT_TRUE(during.running);
    EXPECT_EQ(during.display_client_id, "CLIENT-A");

    // A launch meanwhile is told at once that A is still closing.
    EXPECT_TRUE(proc::proc.closing());
    std::string failure;
    EXPECT_EQ(proc::proc.launch_app(*b, session("CLIENT-B", 9), &failure), -1);
    EXPECT_EQ(failure, proc::app_closing_text);
    EXPECT_EQ(test_support::slurp(trace), "") << "B's prepare command ran while A was still being ended";
    proc_test::write_file(release, "");
    ender.join();
    EXPECT_FALSE(proc::proc.closing());
    EXPECT_EQ(proc::proc.launch_app(*b, session("CLIENT-B", 9)), 0);
    EXPECT_EQ(test_support::slurp(trace), "undoA\ndoB\n");
    EXPECT_EQ(proc::proc.running(), proc::detail::id_number(b->id));
    const auto after = proc::proc.running_app_snapshot();
    EXPECT_EQ(after.display_client_id, "CLIENT-B");
    EXPECT_EQ(after.display_generation, 9u);
    watching = false;
    watcher.join();
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(mixed.load(), 0) << "a snapshot mixed two launches' states";
  }

}  // namespace
