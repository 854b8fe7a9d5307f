// The broker's start-up: its own capability state, its command line, the
// peer it accepts and the request datagram it reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "broker_fixture.h"

namespace {

  using namespace broker_test;

  // Runs a broker copy directly with one end of a socket pair made as
  // `quillmere` on descriptor 0; the exit status and standard error.
  struct direct_run_t {
    int status = -1;
    std::string err;
  };

  // `securebits`: what setpriv sets before the broker starts (empty: none).
  direct_run_t run_direct(const std::string &copy, const std::vector<std::string> &args, const std::string &setpriv_extra = {},
                          const std::string &securebits = "+noroot,+noroot_locked") {
    std::vector<std::string> argv {"/usr/bin/setpriv"};
    if (!securebits.empty()) {
      argv.push_back("--securebits=" + securebits);
    }
    if (!setpriv_extra.empty()) {
      argv.push_back(setpriv_extra);
    }
    argv.push_back(copy);
    argv.insert(argv.end(), args.begin(), args.end());
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    test_support::process_options_t options;
    options.timeout = std::chrono::seconds {20};
    // The child's descriptor 0 is our pair's end: run through a shell redirect.
    std::string command;
    for (const auto &a : argv) {
      command += "'" + a + "' ";
    }
    command += "0<&" + std::to_string(pair[1]);
    const auto result = test_support::run_process({"/bin/sh", "-c", command}, options);
    ::close(pair[0]);
    ::close(pair[1]);
    return {result.exit_code, result.err};
  }

  class broker_startup: public broker_fixture {};

  TEST_F(broker_startup, capability_state_and_command_line) {
    constexpr const char *locked = "+noroot,+noroot_locked";
    struct case_t {
      const char *caps;
      const char *securebits;
      std::vector<std::string> args;
      int status;
    } cases[] = {
      // Started right but with an argument: 2, after the state was proven.
      {"cap_kill,cap_setgid,cap_setuid=p", locked, {"extra"}, 2},
      // One more permitted capability.
      {"cap_chown,cap_kill,cap_setgid,cap_setuid=p", locked, {}, 126},
      // Effective from the start.
      {"cap_kill,cap_setgid,cap_setuid=pe", locked, {"extra"}, 126},
      // One missing.
      {"cap_kill,cap_setuid=p", locked, {"extra"}, 126},
      // "noroot" that a process with CAP_SETPCAP could still clear: what the
      // broker runs as root before its drop would get root's full set.
      {"cap_kill,cap_setgid,cap_setuid=p", "+noroot", {"extra"}, 126},
      // No secure bits at all: root's exec grants everything.
      {"cap_kill,cap_setgid,cap_setuid=p", "", {"extra"}, 126},
    };
    int n = 0;
    for (const auto &c : cases) {
      const auto copy = session.broker_copy(QUILLMERE_SESSION_BROKER, c.caps, "broker-" + std::to_string(n++));
      const auto run = run_direct(copy, c.args, {}, c.securebits);
      EXPECT_EQ(run.status, c.status) << c.caps << " " << c.securebits;
      // Nothing is printed before the peer check.
      EXPECT_EQ(run.err, "") << c.caps << " " << c.securebits;
    }
  }

  TEST_F(broker_startup, the_served_broker_holds_exactly_three_permitted) {
    session.set_behaviour("kscreen-doctor", "grep -E '^Cap(Prm|Eff):' /proc/$PPID/status\n");
    // The worker's parent is the broker itself.
    const auto r = exec({"display-query"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("CapPrm:\t00000000000000e0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CapEff:\t0000000000000000"), std::string::npos) << r.out;
  }

  TEST_F(broker_startup, only_the_service_account_is_served) {
    struct case_t {
      const char *name;
      uid_t uid;
      gid_t gid;
    } cases[] = {
      {"root", 0, 0},
      // Let through the socket's group by a supplementary group.
      {"quillmere's uid with another gid", fixture_t::service_uid, 100},
      {"another user", fixture_t::desk_uid, fixture_t::service_gid},
    };
    for (const auto &c : cases) {
      const int fd = fixture_t::connect_as(c.uid, c.gid, {fixture_t::service_gid});
      ASSERT_GE(fd, 0) << c.name;
      send_bytes(fd, request({"display-query"}));
      bool closed = false;
      const auto frames = read_frames(fd, 20, &closed);
      EXPECT_TRUE(closed) << c.name;
      EXPECT_TRUE(frames.empty()) << c.name;
      ::close(fd);
    }
    EXPECT_EQ(session.record_of("kscreen-doctor"), "");
    const auto log = session.broker_log();
    std::size_t count = 0;
    for (auto at = log.find("quillmere-session-broker: rejected unauthorized peer\n"); at != std::string::npos;
         at = log.find("quillmere-session-broker: rejected unauthorized peer\n", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 3u) << log;
  }

  TEST_F(broker_startup, a_root_client_is_told_the_broker_disconnected) {
    std::vector<std::string> argv {QUILLMERE_SESSION_EXEC, "display-query"};
    test_support::process_options_t options;
    options.env["QUILLMERE_SESSION_GENERATION"] = "7";
    const auto r = fixture_t::run_as(0, 0, argv, options);
    EXPECT_EQ(r.exit_code, 126);
    EXPECT_EQ(r.err, "quillmere-session-exec: broker disconnected before reporting completion: Connection reset by peer\n");
    EXPECT_NE(session.broker_log().find("quillmere-session-broker: rejected unauthorized peer\n"), std::string::npos);
  }

  // Malformed datagrams over the real socket: no frame, a closed
  // connection and one line in the broker's log each.
  TEST_F(broker_startup, malformed_requests_get_no_frame) {
    const std::string big(65535, 'a');
    std::vector<std::pair<const char *, std::vector<std::uint8_t>>> cases {
      {"66 strings", request(std::vector<std::string>(66, "x"))},
      {"a tab", request({"display-query", "a\tb"})},
      {"131073 bytes", request({big, std::string(65504, 'b')})},
      {"generation 0", request({"display-query"}, 0)},
    };
    for (const auto &[name, bytes] : cases) {
      const int fd = connect_service();
      ASSERT_GE(fd, 0);
      send_bytes(fd, bytes);
      bool closed = false;
      EXPECT_TRUE(read_frames(fd, 20, &closed).empty()) << name;
      EXPECT_TRUE(closed) << name;
      ::close(fd);
    }
    const auto log = session.broker_log();
    std::size_t count = 0;
    for (auto at = log.find("rejected malformed request"); at != std::string::npos;
         at = log.find("rejected malformed request", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, cases.size()) << log;
  }

  TEST_F(broker_startup, the_largest_request_is_read_whole) {
    // 131072 bytes: accepted by the size check, then refused by the table.
    const std::string big(65535, 'a');
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    send_bytes(fd, request({big, std::string(65503, 'b')}));
    const auto frames = read_frames(fd);
    ::close(fd);
    // The refusal names the 65535-byte word, so it spans several frames.
    ASSERT_GE(frames.size(), 2u);
    std::string err;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].type, 3);
      err += frames[i].payload;
    }
    EXPECT_EQ(err, "quillmere-session-broker: rejected request '" + big + "' (argc=3, role=desktop)\n");
    EXPECT_EQ(frames.back().type, 4);
    EXPECT_EQ(frames.back().status, 126u);
  }

  TEST_F(broker_startup, passed_descriptors_are_refused_and_closed) {
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    // A pipe whose write end travels to the broker: once the broker has
    // closed its copy, our read end sees end of file.
    int probe[2];
    ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
    const auto bytes = request({"display-query"});
    ASSERT_TRUE(fixture_t::send_with_descriptor(fd, bytes.data(), bytes.size(), probe[1]));
    ::close(probe[1]);
    bool closed = false;
    EXPECT_TRUE(read_frames(fd, 20, &closed).empty());
    EXPECT_TRUE(closed);
    ::close(fd);
    pollfd p {probe[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    char byte;
    EXPECT_EQ(::read(probe[0], &byte, 1), 0);
    ::close(probe[0]);
    EXPECT_NE(session.broker_log().find("rejected malformed request"), std::string::npos);
    EXPECT_EQ(session.record_of("kscreen-doctor"), "");
  }

  TEST_F(broker_startup, a_silent_client_is_dropped_after_five_seconds) {
    // Before the connect: the broker's five seconds start once it is
    // spawned for the connection, which may be before connect_service returns.
    const auto start = std::chrono::steady_clock::now();
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    bool closed = false;
    const auto frames = read_frames(fd, 30, &closed);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(frames.empty());
    EXPECT_GE(waited, std::chrono::milliseconds {4900});
    EXPECT_NE(session.broker_log().find("quillmere-session-broker: rejected malformed request\n"), std::string::npos);
  }

}  // namespace
