// The check after each test (and each suite) that it left the capabilities,
// the working folder, the mount namespace and the environment as it found
// them.
#include "support/main/process_state.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

extern char **environ;

namespace test_support {

  namespace {

    struct snapshot_t {
      std::string state;
      environment_t environment;
    };

    snapshot_t snapshot() {
      return {process_state(), environment()};
    }

    // What changed from `before` to now, for a failure message; empty when
    // nothing did.
    std::string changes_since(const snapshot_t &before) {
      const auto after = snapshot();
      std::string text;
      if (after.state != before.state) {
        text += "before: " + before.state + "\nafter:  " + after.state + '\n';
      }
      const auto environment = environment_changes(before.environment, after.environment);
      if (!environment.empty()) {
        text += "environment:\n" + environment;
      }
      return text;
    }

    class state_watch_t: public ::testing::EmptyTestEventListener {
    public:
      void OnTestSuiteStart(const ::testing::TestSuite &) override {
        suite_before_ = snapshot();
        suite_checked_ = false;
        suite_test_failed_ = false;
      }

      // A suite's own set-up and tear-down (a daemon shared by its tests)
      // give back what they changed as well; not in a child scenario's
      // process, which runs nothing else, nor once a test of the suite was
      // failed for the change.
      void OnTestSuiteEnd(const ::testing::TestSuite &) override {
        if (!suite_checked_ || suite_test_failed_) {
          return;
        }
        if (const auto changes = changes_since(suite_before_); !changes.empty()) {
          ADD_FAILURE() << "the suite's set-up or tear-down changed the test process and left it so (the suites after it "
                           "run in the changed one):\n"
                        << changes;
        }
      }

      void OnTestStart(const ::testing::TestInfo &) override { test_before_ = snapshot(); }

      void OnTestEnd(const ::testing::TestInfo &info) override {
        // A child scenario (a DISABLED_ test run by its parent in a process
        // of its own) may change the process it ends with.
        if (std::string_view {info.name()}.starts_with("DISABLED_")) {
          return;
        }
        suite_checked_ = true;
        if (const auto changes = changes_since(test_before_); !changes.empty()) {
          suite_test_failed_ = true;
          ADD_FAILURE() << "the test changed the test process and left it so (the tests after it run in the changed one):\n"
                        << changes;
        }
      }

    private:
      snapshot_t suite_before_;
      snapshot_t test_before_;
      bool suite_checked_ = false;
      bool suite_test_failed_ = false;
    };

    std::string quoted(const environment_t &environment, const std::string &name) {
      const auto found = environment.find(name);
      return found == environment.end() ? "(unset)" : '"' + found->second + '"';
    }

  }  // namespace

  std::string process_state() {
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] {};
    std::string text;
    if (::syscall(SYS_capget, &header, data) == 0) {
      char sets[160];
      std::snprintf(sets, sizeof sets, "CapEff=%08x%08x CapPrm=%08x%08x CapInh=%08x%08x", data[1].effective, data[0].effective,
                    data[1].permitted, data[0].permitted, data[1].inheritable, data[0].inheritable);
      text = sets;
    } else {
      text = "capabilities unreadable";
    }
    std::error_code ec;
    text += " cwd=" + std::filesystem::current_path(ec).string();
    // A test's private mount namespace left in place holds its mounts for
    // every later test (and for what they start).
    text += " " + std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
    return text;
  }

  environment_t environment() {
    environment_t variables;
    for (char **entry = environ; entry && *entry; ++entry) {
      const std::string_view text {*entry};
      if (const auto equals = text.find('='); equals != std::string_view::npos) {
        variables.emplace(std::string {text.substr(0, equals)}, std::string {text.substr(equals + 1)});
      }
    }
    return variables;
  }

  std::string environment_changes(const environment_t &before, const environment_t &after) {
    std::string text;
    auto note = [&](const std::string &name) {
      text += name + ": before " + quoted(before, name) + ", after " + quoted(after, name) + '\n';
    };
    for (const auto &[name, value] : before) {
      const auto found = after.find(name);
      if (found == after.end() || found->second != value) {
        note(name);
      }
    }
    for (const auto &[name, value] : after) {
      if (!before.contains(name)) {
        note(name);
      }
    }
    return text;
  }

  void watch_process_state() {
    // GoogleTest tells the end of a test to its listeners last first: one
    // appended after the result printer finds a change before the printer
    // writes the test's result line.
    ::testing::UnitTest::GetInstance()->listeners().Append(new state_watch_t);
  }

}  // namespace test_support
