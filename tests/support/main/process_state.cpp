// The check after each test that it left the capabilities, the working
// folder and the mount namespace as it found them.
#include "support/main/process_state.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace test_support {

  namespace {

    class state_watch_t: public ::testing::EmptyTestEventListener {
    public:
      void OnTestStart(const ::testing::TestInfo &) override { before_ = process_state(); }

      void OnTestEnd(const ::testing::TestInfo &info) override {
        // A child scenario (a DISABLED_ test run by its parent in a process
        // of its own) may change the process it ends with.
        if (std::string_view {info.name()}.starts_with("DISABLED_")) {
          return;
        }
        const auto after = process_state();
        if (after != before_) {
          ADD_FAILURE() << "the test changed the test process and left it so (the tests after it run in the changed one):\n"
                        << "before: " << before_ << "\nafter:  " << after;
        }
      }

    private:
      std::string before_;
    };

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

  void watch_process_state() {
    // GoogleTest tells the end of a test to its listeners last first: one
    // appended after the result printer finds a change before the printer
    // writes the test's result line.
    ::testing::UnitTest::GetInstance()->listeners().Append(new state_watch_t);
  }

}  // namespace test_support
