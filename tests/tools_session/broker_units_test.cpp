// The broker as the package's own units start it: the socket and service
// units from packaging/, run by a systemd user manager of root's in the
// session fixture's namespace, reached by the group account.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "broker_fixture.h"
#include "support/skip.h"

namespace {

  using namespace broker_test;

  class broker_units: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      ASSERT_EQ(session.start({}), "");
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/kscreen-doctor");
      const auto error = session.serve_broker_units(QUILLMERE_SESSION_BROKER, QUILLMERE_PACKAGING_DIR);
      if (error == "systemd is not installed") {
        QM_SKIP_MISSING() << error;
      }
      ASSERT_EQ(error, "");
    }

    // The real client as `quillmere`; a connection the manager dropped
    // (all broker slots taken) is tried again, at most for `seconds`.
    test_support::process_result_t exec_when_served(const std::vector<std::string> &args, int seconds) {
      std::vector<std::string> argv {QUILLMERE_SESSION_EXEC};
      argv.insert(argv.end(), args.begin(), args.end());
      test_support::process_options_t options;
      options.env["QUILLMERE_SESSION_GENERATION"] = "7";
      options.timeout = std::chrono::seconds {30};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {seconds};
      while (true) {
        auto r = fixture_t::run_as(fixture_t::service_uid, fixture_t::service_gid, argv, options);
        if (r.exit_code != 126 || r.err.find("broker disconnected") == std::string::npos ||
            std::chrono::steady_clock::now() > deadline) {
          return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {200});
      }
    }

    std::string socket_property(const char *name) {
      auto r = session.units_systemctl({"show", std::string {"--property="} + name, "--value",
                                        "quillmere-session-exec.socket"});
      while (!r.out.empty() && r.out.back() == '\n') {
        r.out.pop_back();
      }
      return r.out;
    }

    fixture_t session;
  };

  // Connects and closes as fast as it can, as the group account, until
  // `count` connections were made or two seconds passed; the number made.
  int flood(int count) {
    int result[2];
    if (::pipe(result) != 0) {
      return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(result[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(fixture_t::service_gid, fixture_t::service_gid, fixture_t::service_gid) != 0 ||
          ::setresuid(fixture_t::service_uid, fixture_t::service_uid, fixture_t::service_uid) != 0) {
        ::_exit(1);
      }
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, fixture_t::socket_path);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {2};
      int made = 0;
      while (made < count && std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
          ++made;
        }
        ::close(fd);
      }
      const auto written = ::write(result[1], &made, sizeof made);
      ::_exit(written == sizeof made ? 0 : 1);
    }
    ::close(result[1]);
    int made = -1;
    if (::read(result[0], &made, sizeof made) != sizeof made) {
      made = -1;
    }
    ::close(result[0]);
    ::waitpid(pid, nullptr, 0);
    return made;
  }

  TEST_F(broker_units, a_flood_of_connects_leaves_the_socket_serving) {
    session.set_behaviour("kscreen-doctor", "printf served\n");
    EXPECT_EQ(flood(2000), 2000);
    // Every connection has been taken from the socket (accepted or dropped
    // for want of a free broker slot) before the socket is judged.
    EXPECT_TRUE(wait_until(
      [&] {
        const auto accepted = socket_property("NAccepted");
        const auto refused = socket_property("NRefused");
        return !accepted.empty() && !refused.empty() && std::stoul(accepted) + std::stoul(refused) >= 2000;
      },
      std::chrono::seconds {30}))
      << socket_property("NAccepted") << " accepted, " << socket_property("NRefused") << " refused";
    EXPECT_EQ(socket_property("ActiveState"), "active") << socket_property("Result");
    EXPECT_EQ(socket_property("Result"), "success");
    const auto r = exec_when_served({"display-query"}, 30);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "served");
  }

  // The broker the service unit starts: the connection only on standard
  // input, the three capabilities permitted and bounded, and, since the
  // broker refuses to start without them, the unit's locked secure bits.
  TEST_F(broker_units, the_service_unit_starts_the_broker_as_installed) {
    session.set_behaviour("kscreen-doctor", "echo $PPID\nsleep 20\n");
    const int fd = fixture_t::connect_as(fixture_t::service_uid, fixture_t::service_gid);
    ASSERT_GE(fd, 0);
    send_bytes(fd, request({"display-query"}));
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
    std::vector<std::uint8_t> buffer(session_frame::reply_buffer_size);
    while (first.empty() && std::chrono::steady_clock::now() < deadline) {
      pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) {
        continue;
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      ASSERT_GT(n, static_cast<ssize_t>(session_frame::header_size)) << session.units_systemctl({"status", "--no-pager", "quillmere-session-exec@*"}).out;
      const auto header = session_frame::decode_header(buffer.data());
      ASSERT_EQ(header.type, session_frame::output_stdout);
      first.assign(reinterpret_cast<char *>(buffer.data()) + session_frame::header_size,
                   static_cast<std::size_t>(n) - session_frame::header_size);
    }
    pid_t broker = 0;
    std::istringstream {first} >> broker;
    ASSERT_GT(broker, 0) << first;
    const auto fd_path = [&](int number) {
      std::error_code ec;
      return std::filesystem::read_symlink("/proc/" + std::to_string(broker) + "/fd/" + std::to_string(number), ec).string();
    };
    const auto connection = fd_path(0);
    EXPECT_EQ(connection.rfind("socket:", 0), 0u) << connection;
    // A stray write to standard output never lands on the connection.
    EXPECT_NE(fd_path(1), connection);
    EXPECT_NE(fd_path(2), connection);
    const auto status = test_support::slurp("/proc/" + std::to_string(broker) + "/status");
    for (const char *line : {"CapPrm:\t00000000000000e0\n", "CapEff:\t0000000000000000\n", "CapBnd:\t00000000000000e0\n",
                             "CapAmb:\t0000000000000000\n", "NoNewPrivs:\t1\n"}) {
      EXPECT_NE(status.find(line), std::string::npos) << line << status;
    }
    ::close(fd);
  }

}  // namespace
