// The session fixture with the broker served on its socket, and the two ways
// the tests talk to it: the real client run as `quillmere`, and raw frames
// on a connection made with chosen ids.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "common/frame.h"
#include "support/session_fixture.h"
#include "support/session_records.h"

namespace broker_test {

  using fixture_t = test_support::session_fixture_t;

  struct frame_t {
    std::uint16_t type = 0;
    std::uint32_t status = 0;
    std::uint64_t generation = 0;
    std::string payload;
  };

  // Every datagram until the broker closes (or `seconds` pass).
  inline std::vector<frame_t> read_frames(int fd, int seconds = 30, bool *closed = nullptr) {
    std::vector<frame_t> frames;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {seconds};
    std::vector<std::uint8_t> buffer(session_frame::reply_buffer_size + 16);
    if (closed) {
      *closed = false;
    }
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p {fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        if (closed) {
          *closed = true;
        }
        break;
      }
      if (static_cast<std::size_t>(n) < session_frame::header_size) {
        frames.push_back({0xffff, 0, 0, {}});
        continue;
      }
      const auto header = session_frame::decode_header(buffer.data());
      frames.push_back({header.type, header.status, header.generation,
                        std::string(reinterpret_cast<char *>(buffer.data()) + 32, static_cast<std::size_t>(n) - 32)});
    }
    return frames;
  }

  using test_support::lines_with;
  using test_support::wait_until;

  inline bool send_bytes(int fd, const std::vector<std::uint8_t> &bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  inline std::vector<std::uint8_t> request(const std::vector<std::string> &strings,
                                           std::uint64_t generation = fixture_t::generation) {
    std::vector<std::string_view> views(strings.begin(), strings.end());
    return session_frame::build_request(generation, views);
  }

  class broker_fixture: public ::testing::Test {
  protected:
    virtual fixture_t::options_t options() const {
      return {};
    }

    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      const auto error = session.start(options());
      ASSERT_EQ(error, "");
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/kscreen-doctor");
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/steam");
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/libexec/kestrabel/quillmere-display-power");
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/libexec/kestrabel/quillmere-steam-launch");
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/libexec/kestrabel/quillmere-provider-scan");
      ASSERT_EQ(session.serve_broker(QUILLMERE_SESSION_BROKER), "");
    }

    // The real client as `quillmere`, with generation 7 unless told otherwise.
    test_support::process_result_t exec(const std::vector<std::string> &args, const std::string &generation = "7",
                                        std::chrono::milliseconds timeout = std::chrono::seconds {30}) {
      std::vector<std::string> argv {QUILLMERE_SESSION_EXEC};
      argv.insert(argv.end(), args.begin(), args.end());
      test_support::process_options_t options;
      options.env["QUILLMERE_SESSION_GENERATION"] = generation;
      options.timeout = timeout;
      return fixture_t::run_as(fixture_t::service_uid, fixture_t::service_gid, argv, options);
    }

    int connect_service() {
      return fixture_t::connect_as(fixture_t::service_uid, fixture_t::service_gid);
    }

    fixture_t session;
  };

}  // namespace broker_test
