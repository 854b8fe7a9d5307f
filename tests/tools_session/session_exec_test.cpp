// quillmere-session-exec against a scripted broker (the test process, root)
// and against the real one: its environment, its peer check, its local
// refusals and its checks of every reply.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "broker_fixture.h"

namespace {

  using namespace broker_test;

  std::vector<std::uint8_t> frame(std::uint16_t type, std::uint64_t generation, std::uint32_t status,
                                  const std::string &payload) {
    std::vector<std::uint8_t> bytes(32 + payload.size());
    session_frame::broker_frame_header header;
    header.type = type;
    header.payload_length = static_cast<std::uint32_t>(payload.size());
    header.generation = generation;
    header.status = status;
    session_frame::encode_header(header, bytes.data());
    std::memcpy(bytes.data() + 32, payload.data(), payload.size());
    return bytes;
  }

  // A broker of our own on the socket: it reads one request and answers
  // with the given datagrams, then closes.
  class scripted_broker_t {
  public:
    explicit scripted_broker_t(std::vector<std::vector<std::uint8_t>> replies): replies_ {std::move(replies)} {
      ::unlink(fixture_t::socket_path);
      listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, fixture_t::socket_path);
      EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
      EXPECT_EQ(::listen(listener_, 4), 0);
      ::chmod(fixture_t::socket_path, 0666);
      thread_ = std::thread {[this] {
        pollfd p {listener_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) {
          return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<std::uint8_t> buffer(session_frame::max_request_size + 1);
        pollfd q {fd, POLLIN, 0};
        if (::poll(&q, 1, 30000) == 1) {
          const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            request_.assign(buffer.begin(), buffer.begin() + n);
          }
          ucred peer {};
          socklen_t length = sizeof peer;
          if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) {
            client_status_ = test_support::slurp("/proc/" + std::to_string(peer.pid) + "/status");
          }
        }
        for (const auto &r : replies_) {
          ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
      }};
    }

    ~scripted_broker_t() {
      ::shutdown(listener_, SHUT_RDWR);
      thread_.join();
      ::close(listener_);
    }

    // The request as received (after the client ended).
    std::vector<std::uint8_t> request() {
      return request_;
    }

    // The client's /proc status while it waited for the replies.
    std::string client_status() {
      return client_status_;
    }

  private:
    std::string client_status_;
    std::vector<std::vector<std::uint8_t>> replies_;
    int listener_ = -1;
    std::thread thread_;
    std::vector<std::uint8_t> request_;
  };

  class session_exec: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      fixture_t::options_t options;
      options.dbus = false;
      ASSERT_EQ(session.start(options), "");
    }

    test_support::process_result_t exec(const std::vector<std::string> &args, const char *generation = "7") {
      std::vector<std::string> argv {QUILLMERE_SESSION_EXEC};
      argv.insert(argv.end(), args.begin(), args.end());
      test_support::process_options_t options;
      if (generation) {
        options.env["QUILLMERE_SESSION_GENERATION"] = generation;
      } else {
        options.unset_env.push_back("QUILLMERE_SESSION_GENERATION");
      }
      return fixture_t::run_as(fixture_t::service_uid, fixture_t::service_gid, argv, options);
    }

    fixture_t session;
  };

  TEST_F(session_exec, replies_table) {
    struct case_t {
      const char *name;
      std::vector<std::vector<std::uint8_t>> replies;
      int status;
      std::string out;
      std::string err;
    };
    const std::string full(16384, 'z');
    const std::vector<case_t> cases {
      {"output then exit 3",
       {frame(2, 7, 0, "to out"), frame(3, 7, 0, "to err"), frame(4, 7, 3, "")},
       3,
       "to out",
       "to err"},
      {"a 16384-byte output frame", {frame(2, 7, 0, full), frame(4, 7, 0, "")}, 0, full, ""},
      {"exit 255", {frame(4, 7, 255, "")}, 255, "", ""},
      {"exit 256", {frame(4, 7, 256, "")}, 126, "",
       "quillmere-session-exec: invalid broker exit frame: Protocol error\n"},
      {"a generation mismatch", {frame(2, 8, 0, "x"), frame(4, 8, 0, "")}, 126, "",
       "quillmere-session-exec: invalid broker response: Protocol error\n"},
      {"an empty output frame", {frame(2, 7, 0, "")}, 126, "",
       "quillmere-session-exec: invalid broker output frame: Protocol error\n"},
      {"a request frame back", {frame(1, 7, 0, "")}, 126, "",
       "quillmere-session-exec: unknown broker response: Protocol error\n"},
      {"no exit frame", {frame(2, 7, 0, "partial")}, 126, "partial",
       "quillmere-session-exec: broker disconnected before reporting completion: Connection reset by peer\n"},
    };
    for (const auto &c : cases) {
      scripted_broker_t broker {c.replies};
      const auto r = exec({"display-query"});
      EXPECT_EQ(r.exit_code, c.status) << c.name;
      EXPECT_EQ(r.out, c.out) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }

  TEST_F(session_exec, the_request_carries_the_arguments_and_generation) {
    scripted_broker_t broker {{frame(4, 12345678901ull, 0, "")}};
    const auto r = exec({"display-apply", "output.DP-1.enable", "", "\xc3\xa4"}, "12345678901");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    session_frame::request_t request;
    const auto bytes = broker.request();
    ASSERT_TRUE(session_frame::parse_request(bytes.data(), bytes.size(), request));
    EXPECT_EQ(request.generation, 12345678901ull);
    ASSERT_EQ(request.strings.size(), 4u);
    EXPECT_EQ(request.strings[0], "display-apply");
    EXPECT_EQ(request.strings[2], "");
    EXPECT_EQ(request.strings[3], "\xc3\xa4");
  }

  TEST_F(session_exec, local_refusals) {
    const std::string generation_text = "quillmere-session-exec: missing or invalid QUILLMERE_SESSION_GENERATION\n";
    struct case_t {
      const char *name;
      std::vector<std::string> args;
      const char *generation;
      int status;
      std::string err;
    };
    const std::vector<case_t> cases {
      {"no command word", {}, "7", 2, ""},
      {"generation 0", {"display-query"}, "0", 126, generation_text},
      {"generation empty", {"display-query"}, "", 126, generation_text},
      {"generation 12a", {"display-query"}, "12a", 126, generation_text},
      {"generation above 2^64", {"display-query"}, "18446744073709551616", 126, generation_text},
      {"generation missing", {"display-query"}, nullptr, 126, generation_text},
      {"no broker listening", {"display-query"}, "7", 126,
       "quillmere-session-exec: could not connect to the session broker: No such file or directory\n"},
    };
    for (const auto &c : cases) {
      const auto r = exec(c.args, c.generation);
      EXPECT_EQ(r.exit_code, c.status) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }

  TEST_F(session_exec, strings_the_broker_would_drop_are_refused_here) {
    struct case_t {
      const char *name;
      std::vector<std::string> args;
      std::string err;
    };
    const std::vector<case_t> cases {
      {"66 strings", std::vector<std::string>(66, "x"),
       "quillmere-session-exec: could not send request to the session broker: Argument list too long\n"},
      {"a 65536-byte string", {"display-apply", std::string(65536, 'a')},
       "quillmere-session-exec: could not send request to the session broker: Argument list too long\n"},
      {"a tab", {"display-apply", "a\tb"},
       "quillmere-session-exec: could not send request to the session broker: Invalid argument\n"},
      {"0x7F", {"display-apply", "a\x7f"},
       "quillmere-session-exec: could not send request to the session broker: Invalid argument\n"},
    };
    for (const auto &c : cases) {
      scripted_broker_t broker {{frame(4, 7, 0, "")}};
      const auto r = exec(c.args);
      EXPECT_EQ(r.exit_code, 126) << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
      EXPECT_TRUE(broker.request().empty()) << c.name;
    }
    // 65 strings go out.
    scripted_broker_t broker {{frame(4, 7, 0, "")}};
    EXPECT_EQ(exec(std::vector<std::string>(65, "x")).exit_code, 0);
    EXPECT_FALSE(broker.request().empty());
  }

  TEST_F(session_exec, a_broker_that_is_not_root_is_refused) {
    // A listener made by deskuser, moved to the broker's socket path.
    const std::string own = std::string {fixture_t::runtime} + "/fake.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setgroups(0, nullptr);
      if (::setresgid(1001, 1001, 1001) != 0 || ::setresuid(1001, 1001, 1001) != 0) {
        ::_exit(1);
      }
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, own.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::_exit(1);
      }
      ::chmod(own.c_str(), 0666);
      ::write(ready[1], "r", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::rename(own.c_str(), fixture_t::socket_path), 0);
    const auto r = exec({"display-query"});
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.exit_code, 126);
    EXPECT_EQ(r.err, "quillmere-session-exec: could not connect to the session broker: Operation not permitted\n");
  }

  TEST_F(session_exec, inherited_capabilities_are_dropped) {
    // Started by root with every capability: the client keeps none, so the
    // request still reaches the (scripted) broker and nothing else.
    scripted_broker_t broker {{frame(4, 7, 0, "")}};
    std::vector<std::string> argv {QUILLMERE_SESSION_EXEC, "display-query"};
    test_support::process_options_t options;
    options.env["QUILLMERE_SESSION_GENERATION"] = "7";
    const auto r = test_support::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto status = broker.client_status();
    EXPECT_NE(status.find("CapPrm:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("CapEff:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("CapAmb:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos) << status;
  }

}  // namespace
