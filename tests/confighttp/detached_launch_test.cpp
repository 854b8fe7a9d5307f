// Programs the console starts on their own (Steam, Lutris): what they
// inherit of the host's signal state and descriptors.
#include "confighttp/detail/detached_launch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host_signal_state.h"
#include "support/proc_files.h"

namespace {

  using namespace std::chrono_literals;

  // The pid of the running "sleep <word>" (the launch's grandchild, adopted
  // by the system), 0 when there is none.
  pid_t sleeper(const std::string &word) {
    for (const pid_t pid : test_support::proc_numbered_entries()) {
      const auto line = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (line == "/bin/sleep" + std::string {'\0'} + word + '\0') {
        return pid;
      }
    }
    return 0;
  }

  std::string status_line(pid_t pid, const std::string &name) {
    const auto status = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/status").value_or("");
    const auto at = status.find("\n" + name + ":\t");
    return at == std::string::npos ? "" : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
  }

  // The host's signal state and descriptors of its own: the launched
  // program has neither.
  TEST(detached_launch, the_program_starts_with_default_signals_and_only_the_standard_descriptors) {
    std::optional<test_support::host_signal_state_t> host_signals;
    host_signals.emplace();
    ASSERT_TRUE(host_signals->applied());
    const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec

    // A word of this process's own: the program's other run (whole, beside
    // its cases) starts the same sleeper at the same time.
    const std::string word = std::to_string(100000 + ::getpid());
    const bool started = confighttp::detail::launch_detached("/bin/sleep", {"/bin/sleep", word}, true);

    ::close(inherited);
    host_signals.reset();
    ASSERT_TRUE(started);
    pid_t pid = 0;
    for (int i = 0; i < 500 && (pid = sleeper(word)) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(status_line(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_line(pid, "SigIgn"), "0000000000000000");
    // The cmdline reads the new program's words before the exec has closed
    // the close-on-exec descriptors, and the dynamic loader then opens the
    // libraries as descriptor 3 for a moment: an inherited descriptor is
    // one that stays, so the list must settle to the standard three.
    const std::vector<pid_t> standard {0, 1, 2};
    std::vector<pid_t> descriptors;
    for (int i = 0; i < 500 && (descriptors = test_support::proc_numbered_entries("/proc/" + std::to_string(pid) + "/fd")) != standard; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(descriptors, standard);
    ::kill(pid, SIGKILL);
  }

  TEST(detached_launch, a_program_that_cannot_start_is_reported) {
    EXPECT_FALSE(confighttp::detail::launch_detached("/nonexistent/launcher", {"launcher"}, false));
  }

}  // namespace
