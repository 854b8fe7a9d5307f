// The virtual-KMS gate as the installation runs it (one copy per accepted
// connection from systemd-socket-activate) and with the wrong standard input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/skip.h"

namespace {

  // The broker stand-in prints its whole argument vector, one per line.
  const std::vector<std::string> stand_in {"/bin/sh", "-c", "printf '%s\\n' \"$0\" \"$@\"", "vkms-broker", "--fixed"};

  struct run_t {
    int status = -1;
    std::string err;
  };

  // The gate with `input` as standard input.
  run_t run_gate(const std::vector<std::string> &args, int input) {
    test_support::temp_dir_t dir {"vkms-gate"};
    const auto log = dir.path + "/err";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(input, 0);
      ::dup2(err, 2);
      std::vector<char *> argv {const_cast<char *>(KESTRABEL_VKMS_PEERCRED)};
      for (const auto &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(98);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test_support::slurp(log)};
  }

  TEST(vkms_peercred, a_connection_of_uid_1001_reaches_the_broker_with_its_uid_last) {
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) {
      QM_SKIP_MISSING() << "systemd-socket-activate is not installed";
    }
    test_support::temp_dir_t dir {"vkms-socket"};
    ::chmod(dir.path.c_str(), 0755);
    const auto socket_path = dir.path + "/vkms-control.sock";
    std::vector<std::string> argv {"/usr/bin/systemd-socket-activate", "--inetd", "-a", "-l", socket_path,
                                   KESTRABEL_VKMS_PEERCRED};
    argv.insert(argv.end(), stand_in.begin(), stand_in.end());
    const pid_t activator = ::fork();
    if (activator == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      std::vector<char *> pointers;
      for (auto &a : argv) {
        pointers.push_back(a.data());
      }
      pointers.push_back(nullptr);
      ::execv(pointers[0], pointers.data());
      ::_exit(98);
    }
    struct stat st {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    while (::stat(socket_path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    ::chmod(socket_path.c_str(), 0666);

    // The peer: a process of uid 1001 that connects and hands back what the
    // broker wrote on the connection.
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t peer = ::fork();
    if (peer == 0) {
      ::close(result[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(1001, 1001, 1001) != 0 || ::setresuid(1001, 1001, 1001) != 0) {
        ::_exit(97);
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::_exit(96);
      }
      char buffer[512];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        if (::write(result[1], buffer, static_cast<std::size_t>(n)) != n) {
          ::_exit(95);
        }
      }
      ::_exit(0);
    }
    ::close(result[1]);
    std::string reply;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(result[0], buffer, sizeof buffer)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(result[0]);
    int status = 0;
    ::waitpid(peer, &status, 0);
    ::kill(activator, SIGTERM);
    ::waitpid(activator, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(reply, "vkms-broker\n--fixed\n1001\n");
  }

  TEST(vkms_peercred, refuses_what_is_not_a_connected_local_socket) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto r = run_gate(stand_in, pipe_fds[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string {"kestrabel-vkms-peercred: standard input is not a socket: "} + std::strerror(ENOTSOCK) +
                       "\n");
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);

    // A TCP connection over loopback on a kernel-chosen port.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    r = run_gate(stand_in, accepted);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kestrabel-vkms-peercred: standard input is not an AF_UNIX socket\n");
    for (int fd : {listener, client, accepted}) {
      ::close(fd);
    }

    // Local sockets that are no connection: a listener (whose record names
    // its own creator, here root) and one never connected.
    test_support::temp_dir_t dir {"vkms-listener"};
    const int local_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un local {};
    local.sun_family = AF_UNIX;
    std::strncpy(local.sun_path, (dir.path + "/l.sock").c_str(), sizeof local.sun_path - 1);
    ASSERT_EQ(::bind(local_listener, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(local_listener, 4), 0);
    const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int input : {local_listener, unconnected}) {
      r = run_gate(stand_in, input);
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, std::string {"kestrabel-vkms-peercred: standard input is not a connected socket: "} +
                         std::strerror(ENOTCONN) + "\n");
      ::close(input);
    }
  }

  TEST(vkms_peercred, needs_an_absolute_broker_and_reports_a_broker_that_cannot_run) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    for (const auto &args : {std::vector<std::string> {}, std::vector<std::string> {"sh", "-c", "true"}}) {
      const auto r = run_gate(args, pair[0]);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "kestrabel-vkms-peercred: an absolute broker path is required\n");
    }
    const auto r = run_gate({"/nonexistent/vkms-broker"}, pair[0]);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string {"kestrabel-vkms-peercred: could not execute the control broker: "} +
                       std::strerror(ENOENT) + "\n");
    ::close(pair[0]);
    ::close(pair[1]);
  }

}  // namespace
