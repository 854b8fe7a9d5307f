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
