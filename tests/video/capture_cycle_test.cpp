// One consumer's encode cycle on a capture thread it shares with others.
#include <gtest/gtest.h>

#include <thread>

#include "video/capture.h"

namespace {

  using namespace std::chrono_literals;

  // A consumer that joins while the capture thread admits nobody (it is
  // still looking for a display) must not push the other consumers' waiting
  // requests out of the bounded queue: only requests of consumers that left
  // make room.
  TEST(encode_cycle, joining_keeps_the_waiting_requests_of_others) {
    if (!mail::process_mail) {
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
    }
    video::capture_thread_ctx_t capture;  // no thread: nothing is admitted
    const auto other = video::make_img_event();
    for (int i = 0; i < 29; ++i) {
      auto left = video::make_img_event();
      left->stop();
      capture.capture_ctx_queue->push({left, {}});
    }
    capture.capture_ctx_queue->push({other, {}});
    ASSERT_EQ(capture.capture_ctx_queue->size(), 30u) << "the queue is full";

    auto mail = std::make_shared<safe::mail_raw_t>();
    const auto posts = video::encode_posts_t::of(mail);
    video::config_t config;
    int tag = 0;
    std::thread consumer {[&] { video::encode_cycle(capture, posts, mail, config, &tag); }};
    std::this_thread::sleep_for(50ms);
    posts.shutdown->raise(true);
    consumer.join();

    auto waiting = capture.capture_ctx_queue->take_all();
    ASSERT_EQ(waiting.size(), 2u) << "the other consumer's request and this one's";
    EXPECT_EQ(waiting[0].images, other);
    EXPECT_FALSE(waiting[1].images->running()) << "a consumer that ended stops its images";
  }

}  // namespace
