// Platform start-up: the capture-backend choice with stand-in probes and a
// private environment provider, the display-name order, and the real probes
// (in a child, since their results are process-wide) on this machine.
#include "platform/linux/capture/platform_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <unistd.h>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/services.h"
#include "platform_test_util.h"
#include "support/hide_library.h"
#include "support/self_child.h"
#include "support/skip.h"

using namespace platform_test;
using platf::capture_backend_e;
using platf::desktop_protocol_e;

namespace {

  class fake_environment_t final: public platf::services::environment_provider_t {
  public:
    int set(const std::string &name, const std::string &value) override {
      vars[name] = value;
      ++writes;
      return 0;
    }
    int unset(const std::string &name) override {
      vars.erase(name);
      ++writes;
      return 0;
    }
    std::optional<std::string> get(const std::string &name) override {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional<std::string> {it->second};
    }
    std::map<std::string, std::string> vars;
    int writes = 0;
  };

  // Points the process-wide provider at a private one for the test's life.
  class environment_scope_t {
  public:
    explicit environment_scope_t(std::map<std::string, std::string> vars) {
      fake.vars = std::move(vars);
      saved_ = std::exchange(platf::services::process_environment(), &fake);
    }
    ~environment_scope_t() { platf::services::process_environment() = saved_; }
    environment_scope_t(const environment_scope_t &) = delete;
    environment_scope_t &operator=(const environment_scope_t &) = delete;
    fake_environment_t fake;

  private:
    platf::services::environment_provider_t *saved_;
  };

  // Sets the capture options for the test's life.
  class capture_options_scope_t {
  public:
    capture_options_scope_t(std::string capture, int virtual_display_mode = 1) {
      std::unique_lock lock {config::config_lock};
      saved_capture_ = std::exchange(config::video.capture, std::move(capture));
      saved_mode_ = std::exchange(config::video.virtual_display_mode, virtual_display_mode);
    }
    ~capture_options_scope_t() {
      std::unique_lock lock {config::config_lock};
      config::video.capture = saved_capture_;
      config::video.virtual_display_mode = saved_mode_;
    }
    capture_options_scope_t(const capture_options_scope_t &) = delete;
    capture_options_scope_t &operator=(const capture_options_scope_t &) = delete;

  private:
    std::string saved_capture_;
    int saved_mode_;
  };

  // Answers of every probe, and the probes that were asked.
  struct fake_probes_t {
    std::optional<std::string> gamescope_socket;
    bool gamescope_connects = false;
    std::vector<std::string> nvfbc, wlr, private_connectors, kms, x11, portal, kwin;
    bool kwin_available = false;
    bool egl = true;
    bool cuda_runtime = true;
    std::multiset<std::string> calls;

    platf::detail::capture_probes_t probes() {
      auto list = [this](const char *name, std::vector<std::string> fake_probes_t::*answer) {
        return [this, name, answer] {
          calls.insert(name);
          return this->*answer;
        };
      };
      return {
        .gamescope_wayland_display =
          [this] {
            calls.insert("gamescope_socket");
            return gamescope_socket;
          },
        .gamescope_connects =
          [this](const std::string &) {
            calls.insert("gamescope_connect");
            return gamescope_connects;
          },
        .nvfbc_displays = list("nvfbc", &fake_probes_t::nvfbc),
        .wlr_displays = list("wlr", &fake_probes_t::wlr),
        .private_connectors = list("private", &fake_probes_t::private_connectors),
        .kwin_capture_available =
          [this] {
            calls.insert("kwin_available");
            return kwin_available;
          },
        .kms_displays =
          [this](platf::mem_type_e mem_type) {
            calls.insert("kms:" + std::to_string(static_cast<int>(mem_type)));
            return kms;
          },
        .x11_displays = list("x11", &fake_probes_t::x11),
        .portal_displays = list("portal", &fake_probes_t::portal),
        .kwin_displays = list("kwin", &fake_probes_t::kwin),
        .load_egl =
          [this] {
            calls.insert("egl");
            return egl;
          },
        .cuda_runtime = [this] { return cuda_runtime; },
        .portal_available = {},  // the stream list decides, as the cases expect
        .portal_bus = {},
      };
    }
  };

  std::uint64_t backend_bits(std::initializer_list<capture_backend_e> backends) {
    std::uint64_t word = 0;
    for (auto b : backends) {
      word |= platf::bit(b);
    }
    return word;
  }

  bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  const std::string unable = "Error: Unable to initialize capture method";

  struct init_case_t {
    const char *name;
    const char *capture;
    std::map<std::string, std::string> env;
    std::function<void(fake_probes_t &)> answers;
    std::uint64_t expected;  // the backend set; 0: init fails
    desktop_protocol_e protocol;
    std::vector<std::string> not_asked;
    std::vector<std::string> lines;  // each must be logged
    int virtual_display_mode = 1;
  };

}  // namespace

TEST(platform_init, capture_backend_choice) {
  const std::vector<init_case_t> cases {
    {"kms requested without output", "kms", {}, [](fake_probes_t &) {}, backend_bits({capture_backend_e::kms}), desktop_protocol_e::none,
     {"nvfbc", "portal", "kwin_available"},
     {"Warning: KMS has no active capture output yet; retaining the requested backend for recovery."}},
    {"x11 requested without DISPLAY", "x11", {}, [](fake_probes_t &p) { p.x11 = {"0"}; }, 0, desktop_protocol_e::none,
     {"x11", "egl"}, {unable}},
    {"word that names no backend", "dxgi", {{"DISPLAY", ":0"}}, [](fake_probes_t &p) { p.x11 = {"0"}; }, 0,
     desktop_protocol_e::x11, {"x11", "kms:6", "egl"}, {unable}},
    {"auto in a gamescope session", "", {{"DISPLAY", ":0"}},
     [](fake_probes_t &p) {
       p.gamescope_socket = "gamescope-0";
       p.gamescope_connects = true;
       p.nvfbc = p.x11 = p.portal = p.kms = {"0"};
     },
     backend_bits({capture_backend_e::gamescope}), desktop_protocol_e::x11, {"nvfbc", "x11", "portal", "kms:6"},
     {"Info: Using Gamescope compositor capture for the current session."}},
    {"gamescope socket without a compositor", "", {},
     [](fake_probes_t &p) {
       p.gamescope_socket = "gamescope-0";
       p.portal = {"p"};
     },
     backend_bits({capture_backend_e::portal}), desktop_protocol_e::none, {}, {}},
    {"both WAYLAND_DISPLAY and DISPLAY", "", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}},
     [](fake_probes_t &p) { p.x11 = p.wlr = p.portal = {"0"}; },
     backend_bits({capture_backend_e::wlr, capture_backend_e::portal}), desktop_protocol_e::wayland, {"x11", "kms:6"}, {}},
    {"X11 session where NvFBC answers", "", {{"DISPLAY", ":0"}},
     [](fake_probes_t &p) { p.nvfbc = p.x11 = p.portal = p.kms = {"0"}; },
     backend_bits({capture_backend_e::nvfbc, capture_backend_e::x11, capture_backend_e::portal}), desktop_protocol_e::x11,
     {"kms:6", "wlr"}, {}},
    {"X11 session of a host built without the CUDA kernel", "", {{"DISPLAY", ":0"}},
     [](fake_probes_t &p) {
       p.nvfbc = p.x11 = p.portal = p.kms = {"0"};
       p.cuda_runtime = false;
     },
     backend_bits({capture_backend_e::kms, capture_backend_e::x11, capture_backend_e::portal}), desktop_protocol_e::x11, {"nvfbc", "wlr"},
     {"Info: This host is built without the CUDA RGBA_to_NV12 kernel: NvFBC capture and CUDA memory frames are not offered."}},
    {"NvFBC asked for on a host built without the CUDA kernel", "nvfbc", {{"DISPLAY", ":0"}},
     [](fake_probes_t &p) {
       p.nvfbc = {"0"};
       p.cuda_runtime = false;
     },
     0, desktop_protocol_e::x11, {"nvfbc"}, {unable}},
    {"private display pool with KWin", "", {{"WAYLAND_DISPLAY", "wayland-0"}},
     [](fake_probes_t &p) {
       p.private_connectors = {"Virtual-1"};
       p.kwin_available = true;
       p.portal = p.kms = {"0"};
     },
     backend_bits({capture_backend_e::kwin, capture_backend_e::portal}), desktop_protocol_e::wayland, {"kms:6"},
     {"Info: Preferring KWin ScreenCast for the managed Linux private display pool."}},
    {"private displays disabled", "", {{"WAYLAND_DISPLAY", "wayland-0"}},
     [](fake_probes_t &p) {
       p.private_connectors = {"Virtual-1"};
       p.kwin_available = true;
       p.kms = {"card0-DP-1"};
     },
     backend_bits({capture_backend_e::kms}), desktop_protocol_e::wayland, {"private", "kwin_available"}, {}, 0},
    {"KMS when nothing earlier answers, X11 besides", "", {{"DISPLAY", ":0"}},
     [](fake_probes_t &p) { p.kms = p.x11 = {"0"}; }, backend_bits({capture_backend_e::kms, capture_backend_e::x11}),
     desktop_protocol_e::x11, {"kwin_available"}, {}},
    {"KWin as the last resort", "", {{"WAYLAND_DISPLAY", "wayland-0"}}, [](fake_probes_t &p) { p.kwin_available = true; },
     backend_bits({capture_backend_e::kwin}), desktop_protocol_e::wayland, {}, {}},
    {"kwin requested", "kwin", {{"WAYLAND_DISPLAY", "wayland-0"}},
     [](fake_probes_t &p) {
       p.kwin_available = true;
       p.portal = p.kms = p.wlr = {"0"};
     },
     backend_bits({capture_backend_e::kwin}), desktop_protocol_e::wayland, {"portal", "kms:6", "wlr", "private"}, {}},
    {"nothing answers", "", {}, [](fake_probes_t &) {}, 0, desktop_protocol_e::none, {"x11", "wlr", "egl"}, {unable}},
    {"EGL cannot be loaded", "kms", {}, [](fake_probes_t &p) { p.egl = false; }, backend_bits({capture_backend_e::kms}),
     desktop_protocol_e::none, {}, {}},
  };

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    environment_scope_t env {c.env};
    capture_options_scope_t options {c.capture, c.virtual_display_mode};
    fake_probes_t fake;
    c.answers(fake);

    std::unique_ptr<platf::deinit_t> result;
    std::vector<std::string> lines;
    {
      test_support::log_capture_t log {0, "init"};
      result = platf::detail::init(fake.probes());
      lines = log.lines();
    }

    // A refused EGL load fails init but keeps the backends found.
    EXPECT_EQ(result != nullptr, c.expected != 0 && fake.egl);
    EXPECT_EQ(platf::capture_backends, c.expected);
    EXPECT_EQ(platf::desktop_protocol, c.protocol);
    for (const auto &probe : c.not_asked) {
      EXPECT_EQ(fake.calls.count(probe), 0u) << probe << " was asked";
    }
    for (const auto &line : c.lines) {
      EXPECT_TRUE(contains(lines, line)) << line;
    }
    if (c.expected != 0) {
      EXPECT_FALSE(contains(lines, unable));
    }
  }
}

// The portal is asked beside start-up: init returns while its check still
// waits, the answer adds the portal (or, when it offers nothing, KWin)
// once it comes, and a check that never gets one ends with the platform.
TEST(platform_init, the_portal_is_asked_beside_start_up_and_offered_once_it_answers) {
  struct case_t {
    const char *name;
    std::optional<bool> answer;  // none: the portal never answers
    bool kwin_available;
    std::uint64_t later;  // what the answer adds
  };
  const case_t cases[] = {
    {"a portal that answers late", true, false, backend_bits({capture_backend_e::portal})},
    {"a portal that offers nothing, KWin there", false, true, backend_bits({capture_backend_e::kwin})},
    {"a portal that never answers", std::nullopt, true, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    environment_scope_t env {{{"WAYLAND_DISPLAY", "wayland-0"}}};
    capture_options_scope_t options {""};
    fake_probes_t fake;
    fake.kwin_available = c.kwin_available;
    auto probes = fake.probes();
    std::mutex mutex;
    std::condition_variable_any answered;
    bool released = false;
    probes.portal_bus = [] { return true; };
    probes.portal_available = [&](const std::stop_token &stop) {
      std::unique_lock lock {mutex};
      answered.wait(lock, stop, [&] { return released; });
      return c.answer.value_or(false);
    };
    test_support::log_capture_t log {0, "init"};
    auto platform = platf::detail::init(probes);
    ASSERT_NE(platform, nullptr);
    EXPECT_EQ(platf::found_capture_backends(), 0u) << "nothing is offered before the portal answers";
    EXPECT_EQ(fake.calls.count("kwin_available"), 0u) << "KWin is asked only after the portal";
    if (c.answer) {
      {
        std::lock_guard lock {mutex};
        released = true;
      }
      answered.notify_all();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
      while (platf::found_capture_backends() != c.later && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_EQ(platf::found_capture_backends(), c.later);
    }
    // Stops and joins a check that still waits.
    platform.reset();
    platf::late_capture_backends = 0;
  }
}

// The environment is written before threads start, never by the
// initialisation that runs beside them.
TEST(platform_init, encoder_environment_is_overwritten_before_init) {
  environment_scope_t env {{{"AMD_DEBUG", "nodcc"}, {"DISPLAY", ":0"}}};
  capture_options_scope_t options {"x11"};
  fake_probes_t fake;
  fake.x11 = {"0"};
  test_support::log_capture_t log {0, "init"};
  platf::detail::set_process_environment(fake.probes());
  const int writes = env.fake.writes;
  EXPECT_NE(platf::detail::init(fake.probes()), nullptr);
  EXPECT_EQ(env.fake.writes, writes) << "init wrote the environment";
  EXPECT_EQ(env.fake.vars["AMD_DEBUG"], "lowlatencyenc");
  EXPECT_EQ(env.fake.vars["RADV_PERFTEST"], "video_encode");
  EXPECT_EQ(env.fake.vars["DISPLAY"], ":0");
}

TEST(platform_init, gamescope_environment_file_sets_display_only_when_it_matches) {
  struct case_t {
    std::string file;
    std::string display_after;
  } cases[] {
    {"export GAMESCOPE_WAYLAND_DISPLAY=gamescope-0\nDISPLAY=':7'\n", ":7"},
    // The file describes another compositor.
    {"GAMESCOPE_WAYLAND_DISPLAY=gamescope-1\nDISPLAY=:7\n", ":0"},
    // No X display in the file, or a malformed one.
    {"GAMESCOPE_WAYLAND_DISPLAY=gamescope-0\n", ":0"},
    {"GAMESCOPE_WAYLAND_DISPLAY=gamescope-0\nDISPLAY=localhost:7\n", ":0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    temp_dir_t runtime {"xdg-runtime"};
    write_file(runtime.path / "gamescope-environment", c.file);
    environment_scope_t env {{{"DISPLAY", ":0"}, {"XDG_RUNTIME_DIR", runtime.path.string()}}};
    capture_options_scope_t options {""};
    fake_probes_t fake;
    fake.gamescope_socket = "gamescope-0";
    fake.gamescope_connects = true;
    test_support::log_capture_t log {0, "init"};
    platf::detail::set_process_environment(fake.probes());
    EXPECT_NE(platf::detail::init(fake.probes()), nullptr);
    EXPECT_EQ(platf::capture_backends, platf::bit(capture_backend_e::gamescope));
    EXPECT_EQ(env.fake.vars["DISPLAY"], c.display_after);
  }
}

TEST(platform_init, display_names_first_matching_backend) {
  fake_probes_t fake;
  fake.nvfbc = {"nvfbc-0"};
  fake.wlr = {"wlr-0"};
  fake.kms = {"kms-0"};
  fake.x11 = {"x11-0"};
  fake.portal = {"portal-0"};
  fake.kwin = {"kwin-0"};
  const auto probes = fake.probes();

  using mem = platf::mem_type_e;
  struct case_t {
    std::uint64_t set;
    mem mem_type;
    std::vector<std::string> names;
  } cases[] {
    {backend_bits({capture_backend_e::gamescope, capture_backend_e::x11}), mem::system, {"gamescope"}},
    {backend_bits({capture_backend_e::nvfbc, capture_backend_e::x11}), mem::cuda, {"nvfbc-0"}},
    {backend_bits({capture_backend_e::nvfbc, capture_backend_e::x11}), mem::vaapi, {"x11-0"}},
    {backend_bits({capture_backend_e::nvfbc}), mem::system, {}},
    {backend_bits({capture_backend_e::wlr, capture_backend_e::portal}), mem::system, {"wlr-0"}},
    {backend_bits({capture_backend_e::kms, capture_backend_e::x11}), mem::vaapi, {"kms-0"}},
    {backend_bits({capture_backend_e::kwin, capture_backend_e::portal}), mem::system, {"portal-0"}},
    {backend_bits({capture_backend_e::kwin}), mem::system, {"kwin-0"}},
    {0, mem::system, {}},
  };
  const auto saved = platf::capture_backends;
  for (const auto &c : cases) {
    platf::capture_backends = c.set;
    EXPECT_EQ(platf::detail::display_names(c.mem_type, probes), c.names) << "set " << c.set;
  }
  // The KMS listing gets the memory type asked for.
  platf::capture_backends = backend_bits({capture_backend_e::kms});
  fake.calls.clear();
  platf::detail::display_names(mem::vulkan, probes);
  EXPECT_EQ(fake.calls.count("kms:5"), 1u);
  platf::capture_backends = saved;
}

namespace {

  constexpr const char *init_child_test = "platform_init_child.DISABLED_run";

  const std::map<std::string, std::function<void()>> &child_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"no_display",
       [] {
         test_support::log_capture_t log {0, "init"};
         platf::set_process_environment();
         auto platform = platf::init();
         EXPECT_EQ(platform, nullptr);
         EXPECT_EQ(platf::capture_backends, 0u);
         EXPECT_EQ(platf::desktop_protocol, desktop_protocol_e::none);
         EXPECT_TRUE(contains(log.lines(), unable));
         EXPECT_EQ(std::getenv("AMD_DEBUG"), std::string {"lowlatencyenc"});
         EXPECT_TRUE(platf::display_names(platf::mem_type_e::system).empty());
       }},
      {"kms_requested",
       [] {
         if (fs::exists("/dev/dri")) {
           QM_SKIP_MACHINE() << "this machine has /dev/dri";
         }
         {
           std::unique_lock lock {config::config_lock};
           config::video.capture = "kms";
         }
         test_support::log_capture_t log {0, "init"};
         auto platform = platf::init();
         const auto lines = log.lines();
         EXPECT_TRUE(contains(lines, "Warning: Couldn't find /dev/dri, kmsgrab won't be enabled"));
         EXPECT_TRUE(contains(lines, "Warning: KMS has no active capture output yet; retaining the requested backend for recovery."));
         EXPECT_EQ(platf::capture_backends, platf::bit(capture_backend_e::kms));
         // EGL is loaded from the system's libEGL.
         EXPECT_NE(platform, nullptr);
         EXPECT_FALSE(contains(lines, "Error: Failed to load EGL library symbols"));
       }},
      {"graphics_libraries_missing",
       [] {
         for (const char *library : {"libEGL.so.1", "libgbm.so.1"}) {
           QM_HIDE_LIBRARY(library);
         }
         {
           std::unique_lock lock {config::config_lock};
           config::video.capture = "kms";
         }
         test_support::log_capture_t log {0, "init"};
         auto platform = platf::init();
         const auto lines = log.lines();
         EXPECT_EQ(platform, nullptr);
         // GBM's absence does not stop start-up; EGL's fails it.
         EXPECT_TRUE(contains(lines, "Error: Couldn't find any of the following libraries: [libgbm.so.1, libgbm.so]"));
         EXPECT_TRUE(contains(lines, "Error: Couldn't find any of the following libraries: [libEGL.so.1, libEGL.so]"));
         EXPECT_TRUE(contains(lines, "Error: Failed to load EGL library symbols"));
         EXPECT_EQ(platf::capture_backends, platf::bit(capture_backend_e::kms));
       }},
    };
    return table;
  }

}  // namespace

TEST(platform_init_child, DISABLED_run) {
  const auto &table = child_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

TEST(platform_init, real_probes_without_a_desktop) {
  test_support::process_options_t options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(init_child_test, "no_display", options));
}

TEST(platform_init, real_probes_kms_requested_on_a_machine_without_dri) {
  test_support::process_options_t options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(init_child_test, "kms_requested", options));
}

TEST(platform_init, missing_graphics_libraries_are_logged_not_fatal) {
  if (geteuid() != 0) {
    QM_SKIP_MACHINE() << "hiding a system library needs root (a private mount namespace)";
  }
  test_support::process_options_t options;
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(init_child_test, "graphics_libraries_missing", options));
}
