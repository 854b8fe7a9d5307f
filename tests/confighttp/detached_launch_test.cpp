// Programs the console starts on their own (Steam, Lutris): what they
// inherit of the host's signal state and descriptors.
#include "confighttp/detail/detached_launch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

  // The host blocks SIGINT and SIGTERM on every thread and has descriptors
  // of its own: the launched program has neither.
  TEST(detached_launch, the_program_starts_with_default_signals_and_only_the_standard_descriptors) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    struct sigaction ignore {};
    struct sigaction was {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &was), 0);
    const int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec

    // A word of this process's own: the program's other run (whole, beside
    // its cases) starts the same sleeper at the same time.
    const std::string word = std::to_string(100000 + ::getpid());
    const bool started = confighttp::detail::launch_detached("/bin/sleep", {"/bin/sleep", word}, true);

    ::close(inherited);
    ::sigaction(SIGUSR2, &was, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(started);
    pid_t pid = 0;
    for (int i = 0; i < 500 && (pid = sleeper(word)) == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(status_line(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_line(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(test_support::proc_numbered_entries("/proc/" + std::to_string(pid) + "/fd"), (std::vector<pid_t> {0, 1, 2}));
    ::kill(pid, SIGKILL);
  }

  TEST(detached_launch, a_program_that_cannot_start_is_reported) {
    EXPECT_FALSE(confighttp::detail::launch_detached("/nonexistent/launcher", {"launcher"}, false));
  }

}  // namespace
