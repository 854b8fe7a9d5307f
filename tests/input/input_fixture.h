// Shared set-up of the input tests: the process task pool and mail, sessions
// without virtual devices (the host has no /dev/uinput), and a way to run
// code on the pool's worker, where all input handling happens.
#pragma once

#include "config/records/config.h"
#include "foundation/mail.h"
#include "foundation/task_pool.h"
#include "input/input.h"
#include "input/input_packets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace test_input {

  class pool_environment_t: public ::testing::Environment {
  public:
    void SetUp() override {
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      process_task_pool.start();
    }

    void TearDown() override { process_task_pool.stop(); }
  };

  // Runs fn on the task pool's worker and waits for it.
  inline void on_worker(std::function<void()> fn) {
    process_task_pool.push(std::move(fn)).get();
  }

  // Waits until every packet queued so far has been handled.
  inline void drain(const std::shared_ptr<input::input_t> &in) {
    for (int i = 0; i < 2000; ++i) {
      on_worker([] {});
      std::lock_guard lg {in->packets_lock};
      if (in->packets.empty() && !in->processing_queued.load()) {
        return;
      }
    }
    FAIL() << "input queue did not drain";
  }

  // A session context as input::alloc makes it, minus the devices.
  inline std::shared_ptr<input::input_t> make_session(const safe::mail_t &mail = std::make_shared<safe::mail_raw_t>()) {
    auto in = std::make_shared<input::input_t>();
    in->touch_port_event = mail->event<input::touch_port_t>(mail::touch_port);
    in->feedback_queue = mail->queue<platf::gamepad_feedback_msg_t>(mail::gamepad_feedback);
    return in;
  }

  // The touch port the video side publishes for a stream of w x h showing a
  // display of dw x dh at the desktop's origin.
  inline input::touch_port_t touch_port_for(int w, int h, int dw, int dh) {
    input::touch_port_t port;
    float scale = std::min(static_cast<float>(w) / dw, static_cast<float>(h) / dh);
    port.width = w;
    port.height = h;
    port.env_width = dw;
    port.env_height = dh;
    port.margin_x = (w - dw * scale) * 0.5f;
    port.margin_y = (h - dh * scale) * 0.5f;
    port.stream_to_display = 1.0f / scale;
    return port;
  }

  inline constexpr std::uint32_t all_inputs = input::perm_all_inputs;

  inline void submit(const std::shared_ptr<input::input_t> &in, bytes_t bytes, std::uint32_t perm = all_inputs) {
    input::submit_packet(in, std::move(bytes), &perm);
  }

  // Changes configuration fields for one test and puts them back after.
  class input_options_t {
  public:
    input_options_t() {
      std::shared_lock lk {config::config_lock};
      saved_ = config::input;
    }

    ~input_options_t() {
      std::unique_lock lk {config::config_lock};
      config::input = saved_;
    }

    void set(const std::function<void(config::input_t &)> &change) {
      std::unique_lock lk {config::config_lock};
      change(config::input);
    }

  private:
    config::input_t saved_;
  };

}  // namespace test_input
