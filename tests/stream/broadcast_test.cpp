// The shared broadcast context: built on the first reference, ended on the
// last release, never handed out when its start fails.
#include "stream/broadcast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

  struct counted_holder_t {
    int starts = 0;
    int ends = 0;
    int start_result = 0;
    int live = 0;  // contexts started and not yet ended
    int most_live = 0;
    stream::broadcast_ctx_t *started = nullptr;
    stream::broadcast_ctx_t *ended = nullptr;
    stream::broadcast_holder_t holder {[this](stream::broadcast_ctx_t &ctx) {
                                         ++starts;
                                         started = &ctx;
                                         most_live = std::max(most_live, ++live);
                                         return start_result;
                                       },
                                       [this](stream::broadcast_ctx_t &ctx) {
                                         ++ends;
                                         ended = &ctx;
                                         --live;
                                       }};
  };

  TEST(broadcast_holder, first_reference_starts_and_last_release_ends) {
    counted_holder_t c;
    auto first = c.holder.ref();
    ASSERT_TRUE(first);
    EXPECT_EQ(c.starts, 1);
    EXPECT_EQ(c.started, first.get());
    {
      auto second = c.holder.ref();
      auto copy = second;  // a copy is the same reference, not a new one
      EXPECT_EQ(second.get(), first.get()) << "a running context is shared";
      EXPECT_EQ(c.holder.use_count(), 2);
      EXPECT_EQ(c.starts, 1);
    }
    EXPECT_EQ(c.holder.use_count(), 1);
    EXPECT_EQ(c.ends, 0);
    auto *ctx = first.get();
    first.reset();
    EXPECT_EQ(c.ends, 1);
    EXPECT_EQ(c.ended, ctx);
    EXPECT_EQ(c.holder.use_count(), 0);

    // The next first reference starts a fresh context, with no sessions left over.
    auto again = c.holder.ref();
    ASSERT_TRUE(again);
    EXPECT_EQ(c.starts, 2);
    EXPECT_TRUE(again->control_server.sessions.empty());
  }

  TEST(broadcast_holder, failed_start_hands_out_nothing_and_is_retried) {
    counted_holder_t c;
    c.start_result = -1;
    EXPECT_FALSE(c.holder.ref());
    EXPECT_FALSE(c.holder.ref());
    EXPECT_EQ(c.starts, 2) << "every first reference tries a full start";
    EXPECT_EQ(c.ends, 0) << "a context that never started is not ended";
    EXPECT_EQ(c.holder.use_count(), 0);

    c.start_result = 0;
    auto ref = c.holder.ref();
    EXPECT_TRUE(ref);
    EXPECT_EQ(c.holder.use_count(), 1);
  }

  TEST(broadcast_holder, racing_first_and_last_references_never_overlap_two_contexts) {
    counted_holder_t c;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&c] {
        for (int i = 0; i < 500; ++i) {
          auto ref = c.holder.ref();
          std::lock_guard lock {ref->control_server.sessions_mutex};
          ref->control_server.sessions.push_back(nullptr);
          ref->control_server.sessions.pop_back();
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
    EXPECT_GE(c.starts, 1);
    EXPECT_EQ(c.starts, c.ends) << "every context that started was ended";
    EXPECT_EQ(c.most_live, 1) << "start and end never overlap";
    EXPECT_EQ(c.holder.use_count(), 0);
  }

}  // namespace

// The real context on loopback: its endpoints, reuse, failure and renewal.
#include "stream/session.h"
#include "support/broadcast_fixture.h"
#include "support/ports.h"
#include "video/packets.h"

namespace {

  using namespace std::chrono_literals;

  struct broadcast_context: test_support::broadcast_fixture_t {};

  TEST_F(broadcast_context, binds_its_three_ports_while_referenced) {
    EXPECT_FALSE(stream::broadcast_holder.running()) << "asking for a running context starts none";
    {
      auto ctx = stream::broadcast_holder.ref();
      ASSERT_TRUE(ctx);
      for (int offset : {9, 10, 11}) {
        EXPECT_FALSE(test_support::port_free(SOCK_DGRAM, port(offset))) << "base+" << offset;
      }
      auto again = stream::broadcast_holder.ref();
      EXPECT_EQ(again.get(), ctx.get()) << "a second session reuses the sockets and threads";
      EXPECT_EQ(stream::broadcast_holder.running().get(), ctx.get());
    }
    EXPECT_EQ(stream::broadcast_holder.use_count(), 0);
    for (int offset : {9, 10, 11}) {
      EXPECT_TRUE(test_support::port_free(SOCK_DGRAM, port(offset))) << "base+" << offset << " closed with the last reference";
    }

    // After an end the next broadcast starts clean.
    auto ctx = stream::broadcast_holder.ref();
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(mail::process_mail->event<bool>(mail::broadcast_shutdown)->peek());
    EXPECT_TRUE(mail::process_mail->queue<video::packet_t>(mail::video_packets)->running());
  }

  TEST_F(broadcast_context, a_port_in_use_fails_the_start_and_releases_the_rest) {
    for (int offset : {9, 11}) {
      SCOPED_TRACE(offset);
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port(offset));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
      EXPECT_FALSE(stream::broadcast_holder.ref());
      EXPECT_EQ(stream::broadcast_holder.use_count(), 0);
      EXPECT_TRUE(test_support::port_free(SOCK_DGRAM, port(10))) << "the control host opened before the failure is closed again";
      ::close(fd);
    }
    EXPECT_TRUE(stream::broadcast_holder.ref()) << "the next attempt starts afresh";
  }

  TEST_F(broadcast_context, other_threads_get_the_control_host_while_it_is_serviced) {
    auto ctx = stream::broadcast_holder.ref();
    ASSERT_TRUE(ctx);
    // The control thread services the host back to back; a session start
    // or a sender takes the same lock and must not starve behind it.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      std::lock_guard lock {ctx->control_server.host_mutex};
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }

  TEST_F(broadcast_context, a_context_whose_control_thread_ended_is_not_reused) {
    auto old = stream::broadcast_holder.ref();
    ASSERT_TRUE(old);
    // Nothing left to serve: the control thread ends.
    stream::control_hooks.launch_activity = [] {
      return false;
    };
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!old->control_ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(old->control_ended);
    stream::control_hooks.launch_activity = [] {
      return true;
    };

    auto fresh = stream::broadcast_holder.ref();
    ASSERT_TRUE(fresh) << "the ended context gave its ports up for a new one";
    EXPECT_NE(fresh.get(), old.get());
    EXPECT_FALSE(fresh->control_ended);
    old.reset();
    EXPECT_EQ(stream::broadcast_holder.use_count(), 1) << "releasing the old one leaves the new one alone";
    EXPECT_FALSE(test_support::port_free(SOCK_DGRAM, port(9)));
  }

}  // namespace
