// The broker clients against a scripted broker on a socket of the test's
// own: every reply form, size and shape rule, and the mode admission checks.
#include "platform/linux/display/vkms_broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/log_capture.h"
#include "private_display_fixture.h"
#include "support/skip.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;

  class broker_client: public display_fixture::private_display_test {
  protected:
    void serve(std::string reply) {
      broker_.reset();
      broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [reply](const std::string &) { return reply; });
    }
  };

  TEST_F(broker_client, connector_reply_table) {
    struct case_t {
      const char *name;
      std::string reply;
      bool connect;
      lpd::broker_status_e status;
      std::string detail;
    };
    const std::string long_line(127, 'x');
    const case_t cases[] {
      {"ok", "OK connected Virtual-2\n", true, lpd::broker_status_e::success, ""},
      {"status", "STATUS connected Virtual-2\n", true, lpd::broker_status_e::success, ""},
      {"disconnect ok", "OK disconnected Virtual-2\n", false, lpd::broker_status_e::success, ""},
      {"wrong state", "STATUS connected Virtual-2\n", false, lpd::broker_status_e::protocol_error, "broker acknowledged the wrong connector state"},
      {"other connector", "OK connected Virtual-3\n", true, lpd::broker_status_e::protocol_error, "OK connected Virtual-3"},
      {"carriage return", "OK connected Virtual-2\r\n", true, lpd::broker_status_e::protocol_error, "malformed broker response"},
      {"byte after newline", "OK connected Virtual-2\nx", true, lpd::broker_status_e::protocol_error, "malformed broker response"},
      {"128-byte line is examined", long_line + "\n", true, lpd::broker_status_e::protocol_error, long_line},
      {"129 bytes without newline", std::string(129, 'x'), true, lpd::broker_status_e::protocol_error, "broker response is too large"},
      {"close without newline", "OK connected Virtual-2", true, lpd::broker_status_e::transport_failed, "broker closed without a complete response"},
    };
    for (const auto &c : cases) {
      serve(c.reply);
      const auto r = lpd::detail::connector_exchange("Virtual-2", c.connect);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << lpd::broker_status_word(r.status) << " " << r.detail;
      EXPECT_EQ(r.detail, c.detail) << c.name;
    }
    serve("OK connected Virtual-2\n");
    EXPECT_EQ(broker_->requests(), std::vector<std::string> {});
    EXPECT_TRUE(lpd::set_connector_state("Virtual-2", true));
    EXPECT_EQ(broker_->requests(), std::vector<std::string> {"connect Virtual-2"});
    const auto invalid = lpd::detail::connector_exchange("DP-1", true);
    EXPECT_EQ(invalid.status, lpd::broker_status_e::invalid_request);
    EXPECT_EQ(invalid.detail, "invalid broker request");
  }

  TEST_F(broker_client, a_refusal_is_logged_with_its_word_and_detail) {
    serve("OK connected Virtual-3\n");
    test_support::log_capture_t logs {0, "broker"};
    EXPECT_FALSE(lpd::set_connector_state("Virtual-2", true));
    EXPECT_NE(logs.out().find("Linux private display: broker rejected connect for Virtual-2: protocol_error (OK connected Virtual-3)"),
              std::string::npos)
      << logs.out();
    broker_.reset();
    EXPECT_FALSE(lpd::set_connector_state("Virtual-2", false));
    EXPECT_NE(logs.out().find("broker rejected disconnect for Virtual-2: transport_failed ("), std::string::npos) << logs.out();
  }

  TEST_F(broker_client, a_silent_broker_times_out_after_the_deadline) {
    serve("<silence>");
    const auto started = std::chrono::steady_clock::now();
    const auto r = lpd::detail::connector_exchange("Virtual-1", true);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, lpd::broker_status_e::timed_out);
    EXPECT_EQ(r.detail, "broker response was not received");
    EXPECT_GE(took, std::chrono::milliseconds {7900});
    EXPECT_LT(took, std::chrono::seconds {20});
  }

  TEST_F(broker_client, mode_request_table) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "the mode admission trusts only a root-owned broker; this test's broker runs as a non-root user";
    }
    auto virtual2 = display_fixture::output("Virtual-2", true, true);
    display_fixture::add_mode(virtual2, 2560, 1440, 120.0);
    set_outputs(json::array({virtual2}));
    struct case_t {
      const char *name;
      std::string reply;
      std::pair<std::int32_t, std::int32_t> size;
      lpd::refresh_rate_t rate;
      bool admitted;
      std::string message;
      bool reaches_broker;
    };
    const case_t cases[] {
      {"admitted", "OK mode Virtual-2 2560 1440 120000\n", {2560, 1440}, 120.0, true, "", true},
      {"echo of another rate", "OK mode Virtual-2 2560 1440 60000\n", {2560, 1440}, 59.94, false,
       "requested-mode admission rejected: OK mode Virtual-2 2560 1440 60000", true},
      {"width 63", "", {63, 1440}, 120.0, false, "requested mode is outside the managed display limits", false},
      {"width 8193", "", {8193, 1440}, 120.0, false, "requested mode is outside the managed display limits", false},
      {"0.999 Hz", "", {2560, 1440}, 0.999, false, "requested refresh is outside the managed display limits: 0.999", false},
      {"1000.001 Hz", "", {2560, 1440}, 1000.001, false, "requested refresh is outside the managed display limits: 1000", false},
      {"denominator 0", "", {2560, 1440}, display_device::Rational {60, 0}, false, "requested refresh is outside the managed display limits: 0", false},
      {"reply over 128 bytes", "OK mode " + std::string(130, 'x') + "\n", {2560, 1440}, 120.0, false,
       "requested-mode broker reply exceeds its size limit", true},
      {"close", "", {2560, 1440}, 120.0, false, "requested-mode broker closed without a complete reply", true},
      {"carriage return", "OK mode Virtual-2 2560 1440 120000\r\n", {2560, 1440}, 120.0, false, "malformed requested-mode broker reply", true},
    };
    for (const auto &c : cases) {
      serve(c.reply);
      std::optional<json> kscreen;
      test_support::log_capture_t logs {0, "mode"};
      EXPECT_EQ(lpd::request_mode(kscreen, "Virtual-2", c.size, c.rate), c.admitted) << c.name;
      EXPECT_EQ(kscreen.has_value(), c.admitted) << c.name;
      if (!c.message.empty()) {
        EXPECT_NE(logs.out().find(c.message), std::string::npos) << c.name << "\n" << logs.out();
      }
      EXPECT_EQ(!broker_->requests().empty(), c.reaches_broker) << c.name;
    }
    serve("OK mode Virtual-2 2560 1440 120000\n");
    {
      test_support::log_capture_t logs {0, "mode"};
      std::optional<json> kscreen;
      EXPECT_TRUE(lpd::request_mode(kscreen, "Virtual-2", {2560, 1440}, 120.0));
      EXPECT_NE(logs.out().find("Linux private display: requesting 2560x1440@120000 mHz on Virtual-2."), std::string::npos);
      EXPECT_EQ(broker_->requests(), std::vector<std::string> {"mode Virtual-2 2560 1440 120000"});
    }
    // A socket open to others is not trusted.
    ::chmod(broker_path_.c_str(), 0666);
    {
      test_support::log_capture_t logs {0, "mode"};
      std::optional<json> kscreen;
      EXPECT_FALSE(lpd::request_mode(kscreen, "Virtual-2", {2560, 1440}, 120.0));
      EXPECT_NE(logs.out().find("root-owned requested-mode broker socket is unavailable"), std::string::npos);
    }
  }

  // A root-owned socket whose listener runs as another user: the admission
  // refuses the peer before it writes anything.
  TEST_F(broker_client, a_listener_that_is_not_root_is_refused) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "only root can make the root-owned socket this case needs";
    }
    set_outputs(json::array({display_fixture::output("Virtual-2", true, true)}));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(broker_path_.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, broker_path_.c_str(), broker_path_.size() + 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only async-signal-safe calls: the test process has other threads.
      // Exit 0 when the client closed without sending a byte.
      ::unlink(address.sun_path);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::chmod(address.sun_path, 0600) != 0 ||
          ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 || ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0 || ::listen(fd, 1) != 0) {
        ::_exit(2);
      }
      (void) !::write(ready[1], "r", 1);
      pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) {
        ::_exit(3);
      }
      const int c = ::accept(fd, nullptr, nullptr);
      pollfd q {c, POLLIN, 0};
      char ch;
      ::_exit(c >= 0 && ::poll(&q, 1, 30000) == 1 && ::read(c, &ch, 1) == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char r = 0;
    const auto got = ::read(ready[0], &r, 1);
    ::close(ready[0]);
    {
      test_support::log_capture_t logs {0, "peer"};
      std::optional<json> kscreen;
      EXPECT_EQ(got, 1) << "the listener could not be set up";
      EXPECT_FALSE(lpd::request_mode(kscreen, "Virtual-2", {1920, 1080}, 60.0));
      EXPECT_NE(logs.out().find("requested-mode broker has an unexpected peer identity"), std::string::npos) << logs.out();
    }
    int status = -1;
    pid_t done = 0;
    for (int i = 0; i < 600 && done == 0; ++i) {
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds {50});
      }
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the request reached a broker that is not root";
    ::unlink(broker_path_.c_str());
  }

}  // namespace
