// KWin capture without KWin: the permission desktop file in private folders,
// its once-per-process wait, the order of KWin's outputs, and the
// connection's failures before any compositor answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_capture.h"
#include "platform/linux/capabilities.h"
#include "platform/linux/capture/kwin.h"
#include "support/environment.h"
#include "support/process.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;
  using kwin::detail::permission_outcome_e;

  void write_desktop(const fs::path &path, const std::string &exec_line) {
    fs::create_directories(path.parent_path());
    std::ofstream {path} << "[Desktop Entry]\n" << exec_line << "\nType=Application\n";
  }

  std::vector<fs::path> permission_files(const fs::path &dir) {
    std::vector<fs::path> found;
    for (const auto &e : fs::directory_iterator {dir}) {
      if (e.path().filename().string().rfind("quillmere.kwin", 0) == 0) {
        found.push_back(e.path());
      }
    }
    return found;
  }

  TEST(kwin_permission, system_file_environment_and_stale_temporary_files) {
    const std::string self = "/usr/bin/env";  // any existing executable stands for this program
    struct case_t {
      const char *what;
      std::string system_exec;  // the system-wide file's Exec line; empty: no such file
      std::optional<std::string> no_checks;
      std::vector<std::pair<std::string, std::string>> temporaries;  // file name, Exec line
      permission_outcome_e outcome;
      std::vector<std::string> left;  // temporary files still there afterwards (besides a new one)
      const char *message;
    };
    const case_t cases[] {
      {"system file naming this executable", "Exec=" + self, std::nullopt, {}, permission_outcome_e::not_needed, {}, "[kwingrab] Found matching system KWin desktop permission file: "},
      {"system file naming another executable", "Exec=/bin/sh", std::nullopt, {}, permission_outcome_e::written, {}, "[kwingrab] Created temporary KWin wayland permission file: "},
      {"checks disabled", "", "1", {}, permission_outcome_e::not_needed, {}, "[kwingrab] No permission desktop file necessary. KWin permission system deactivated."},
      {"\"true\" is not \"1\"", "", "true", {}, permission_outcome_e::written, {}, "[kwingrab] Created temporary KWin wayland permission file: "},
      {"temporary file of this executable", "", std::nullopt, {{"quillmere.kwin1.desktop", "Exec=" + self}}, permission_outcome_e::not_needed, {"quillmere.kwin1.desktop"}, "[kwingrab] Ignoring current temporary KWin wayland permission file: "},
      {"stale temporary files go", "", std::nullopt, {{"quillmere.kwin1.desktop", "Exec=/nonexistent/quillmere"}, {"quillmere.kwin2.desktop", "Exec="}, {"quillmere.kwin3.desktop", "Name=x"}}, permission_outcome_e::written, {}, "[kwingrab] Removed stale temporary KWin wayland permission file: "},
      {"another program's file stays", "", std::nullopt, {{"quillmere.kwin1.desktop", "Exec=/bin/sh"}}, permission_outcome_e::written, {"quillmere.kwin1.desktop"}, "[kwingrab] Ignoring other valid temporary KWin wayland permission file: "},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const test_support::temp_dir_t dir {"kwinperm"};
      const fs::path system_dir = fs::path {dir.path} / "system";
      const fs::path apps = fs::path {dir.path} / "user" / "applications";
      if (!c.system_exec.empty()) {
        write_desktop(system_dir / "applications" / "quillmere.kwin.desktop", c.system_exec);
      }
      fs::create_directories(apps);
      write_desktop(apps / "unrelated.desktop", "Exec=/nonexistent");
      for (const auto &[name, exec] : c.temporaries) {
        write_desktop(apps / name, exec);
      }
      test_support::log_capture_t log {0, "kwinperm"};
      kwin::detail::permission_inputs_t inputs {self, "/nonexistent-data:" + system_dir.string(), c.no_checks, apps.string(), 1234};
      EXPECT_EQ(kwin::detail::check_permission_file(inputs), c.outcome);
      EXPECT_TRUE(test_support::logged(log, c.message)) << log.out();
      EXPECT_TRUE(fs::exists(apps / "unrelated.desktop")) << "only the permission name's files are examined";
      auto expected = c.left;
      if (c.outcome == permission_outcome_e::written) {
        expected.push_back("quillmere.kwin1234.desktop");
      }
      std::vector<std::string> left;
      for (const auto &p : permission_files(apps)) {
        left.push_back(p.filename().string());
      }
      std::sort(left.begin(), left.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected);
    }
  }

  TEST(kwin_permission, written_file_and_unusable_folders) {
    const test_support::temp_dir_t dir {"kwinfile"};
    const auto apps = dir.path + "/a/b/applications";  // made with its parents
    kwin::detail::permission_inputs_t inputs {"/usr/bin/env", "", std::nullopt, apps, 42};
    ASSERT_EQ(kwin::detail::check_permission_file(inputs), permission_outcome_e::written);
    EXPECT_EQ(test_support::slurp(apps + "/quillmere.kwin42.desktop"),
              "[Desktop Entry]\n"
              "Exec=/usr/bin/env\n"
              "X-KDE-Wayland-Interfaces=zkde_screencast_unstable_v1\n"
              "Type=Application\n"
              "Name=quillmere-kwin-wayland-permission\n"
              "Comment=Veltra KWin screencast permission\n"
              "NoDisplay=true\n");
    EXPECT_EQ(kwin::detail::desktop_file_exec(apps + "/quillmere.kwin42.desktop"), "/usr/bin/env");

    struct case_t {
      const char *what;
      std::string applications_dir;
      permission_outcome_e outcome;
      const char *message;
    };
    std::ofstream {dir.path + "/file"} << "x";
    const case_t cases[] {
      {"no home at all", "", permission_outcome_e::not_needed, "[kwingrab] Failed to create application directory. Cannot continue with permission setup."},
      {"a file in the way", dir.path + "/file/applications", permission_outcome_e::not_needed, "[kwingrab] Failed to create application directory. Cannot continue with permission setup."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      test_support::log_capture_t log {0, "kwinfolder"};
      EXPECT_EQ(kwin::detail::check_permission_file({"/usr/bin/env", std::nullopt, std::nullopt, c.applications_dir, 1}), c.outcome);
      EXPECT_TRUE(test_support::logged(log, c.message)) << log.out();
    }
  }

  // The child: the process's first call writes the file and waits, the
  // second does neither. In a process of its own, since the wait happens
  // once per process and any test before it may have had it.
  TEST(kwin_permission, DISABLED_once_per_process) {
    const auto dir = test_support::child_scenario();
    if (dir.empty()) {
      QM_SKIP_CHILD_ONLY() << "runs as a child of kwin_permission.waits_three_seconds_once_per_process";
    }
    test_support::log_capture_t log {0, "kwinonce"};
    const auto t0 = std::chrono::steady_clock::now();
    kwin::ensure_permission_desktop_file();
    const auto first = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(kwin::permission_file_created());
    EXPECT_GE(first, std::chrono::seconds {3});
    EXPECT_EQ(permission_files(dir + "/applications").size(), 1u);
    EXPECT_TRUE(test_support::logged(log, "- Waiting 3 seconds for KDE to pick up new file."));

    const auto t1 = std::chrono::steady_clock::now();
    kwin::ensure_permission_desktop_file();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds {2});
    EXPECT_EQ(permission_files(dir + "/applications").size(), 1u);
  }

  TEST(kwin_permission, waits_three_seconds_once_per_process) {
    const test_support::temp_dir_t dir {"kwinonce"};
    test_support::process_options_t options;
    options.env = {{"XDG_DATA_HOME", dir.path}, {"XDG_DATA_DIRS", ""}};  // empty: the standard folders
    options.unset_env = {"KWIN_WAYLAND_NO_PERMISSION_CHECKS"};
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("kwin_permission.DISABLED_once_per_process", dir.path, options));
  }

  std::shared_ptr<kwin::output_parameter_t> output(const std::string &name, std::int32_t x, std::int32_t y) {
    auto o = std::make_shared<kwin::output_parameter_t>();
    o->name = name;
    o->x = x;
    o->y = y;
    return o;
  }

  TEST(kwin_outputs, listed_in_kwin_order_then_by_position) {
    struct case_t {
      const char *what;
      std::vector<std::shared_ptr<kwin::output_parameter_t>> outputs;
      std::vector<std::string> order;
      std::vector<std::string> expected;
    };
    const case_t cases[] {
      {"KWin's order over positions", {output("DP-1", 0, 0), output("HDMI-A-1", 1920, 0)}, {"HDMI-A-1", "DP-1"}, {"HDMI-A-1", "DP-1"}},
      {"unlisted outputs last, by x then y", {output("B", 10, 5), output("A", 0, 0), output("C", 10, 1), output("Z", 99, 0)}, {"Z"}, {"Z", "A", "C", "B"}},
      {"no order at all", {output("B", 5, 0), output("A", 0, 0)}, {}, {"A", "B"}},
      {"an unnamed output takes the first empty name's place", {output("A", 0, 0), output("", 50, 0)}, {"", "A"}, {"", "A"}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::vector<std::string> names;
      for (const auto &o : kwin::detail::ordered_outputs(c.outputs, c.order)) {
        names.push_back(o->name);
      }
      EXPECT_EQ(names, c.expected);
    }
    auto unlisted = output("X", 0, 0);
    kwin::detail::ordered_outputs({unlisted}, {"A", "B"});
    EXPECT_EQ(unlisted->order_index, 2u) << "an unlisted output is placed at the number of names";
  }

  TEST(kwin_connection, fails_before_any_compositor_answers) {
    test_support::environment_restore_t environment;
    environment.set("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1");
    struct case_t {
      const char *what;
      std::optional<std::string> wayland_display;
      const char *message;
    };
    const case_t cases[] {
      {"no WAYLAND_DISPLAY", std::nullopt, "[kwingrab] WAYLAND_DISPLAY not set"},
      {"nobody listening", "/nonexistent/wayland-9", "[kwingrab] cannot connect to Wayland display: /nonexistent/wayland-9"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.wayland_display) {
        environment.set("WAYLAND_DISPLAY", *c.wayland_display);
      } else {
        environment.unset("WAYLAND_DISPLAY");
      }
      test_support::log_capture_t log {0, "kwinconn"};
      kwin::wayland_connection_t connection;
      EXPECT_EQ(connection.connect(true), -1);
      EXPECT_TRUE(test_support::logged(log, c.message)) << log.out();
      EXPECT_EQ(connection.stream_output(""), -1);
      EXPECT_TRUE(test_support::logged(log, "[kwingrab] no wl_output found"));
      EXPECT_EQ(kwin::make_display(platf::mem_type_e::system, "", {}), nullptr);
    }
  }

  TEST(kwin_outputs, listing_while_privileged_does_not_contact_kwin) {
    if (!has_elevated_privileges(false)) {
      QM_SKIP_MACHINE() << "the listing's privileged case needs the process to hold CAP_SYS_ADMIN";
    }
    test_support::environment_restore_t environment;
    environment.unset("WAYLAND_DISPLAY");
    test_support::log_capture_t log {0, "kwinpriv"};
    EXPECT_EQ(kwin::enumerate_displays(), std::vector<std::string> {""});
    EXPECT_FALSE(test_support::logged(log, "[kwingrab] WAYLAND_DISPLAY not set"));
  }

}  // namespace
