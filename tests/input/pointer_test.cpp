// Pointer mapping through the touch port, buttons with the delayed left
// release, scroll remainders and the touch orientation table.
#include "input/input_fixture.h"

#include "foundation/log_capture.h"
#include "platform/linux/input/input_raw.h"

using namespace test_input;

namespace {

  class pointer_test: public ::testing::Test {
  protected:
    void TearDown() override {
      input::reset(session);
      drain(session);
      on_worker([] {
        for (int b = 1; b <= 5; ++b) {
          EXPECT_FALSE(input::mouse_press[b]) << b;
          EXPECT_EQ(input::mouse_press_owner[b], nullptr) << b;
        }
      });
    }

    void send(const std::shared_ptr<input::input_t> &in, bytes_t bytes) {
      submit(in, std::move(bytes));
      drain(in);
    }

    input_options_t options;
    safe::mail_t mail = std::make_shared<safe::mail_raw_t>();
    std::shared_ptr<input::input_t> session = make_session(mail);
  };

}  // namespace

TEST_F(pointer_test, letterboxed_positions_map_onto_the_display) {
  // A 1280x1024 display in a 1920x1080 stream: scale 1.0546875, margin 285.
  auto port = touch_port_for(1920, 1080, 1280, 1024);
  EXPECT_FLOAT_EQ(port.margin_x, 285.0f);
  EXPECT_FLOAT_EQ(port.margin_y, 0.0f);
  mail->event<input::touch_port_t>(mail::touch_port)->raise(port);

  struct case_t {
    float x, y;
    float want_x, want_y;
  };
  const case_t cases[] {
    {0, 0, 0, 0},  // left edge of the stream: the display's left edge
    {285, 0, 0, 0},
    {960, 540, 640, 512},
    {1635, 1080, 1280, 1024},
    {1920, 1080, 1280, 1024},  // right margin: onto the right edge
    {-50, 2000, 0, 1024},  // outside the client area: clamped first
  };
  on_worker([&] {
    for (const auto &c : cases) {
      auto p = input::map_to_touch_port(*session, {c.x, c.y}, {1920, 1080});
      ASSERT_TRUE(p);
      EXPECT_NEAR(p->first, c.want_x, 0.01) << c.x;
      EXPECT_NEAR(p->second, c.want_y, 0.01) << c.y;
    }
  });

  // Touch positions become fractions of the display, margins excluded.
  on_worker([&] {
    std::pair<float, float> p {1280, 512};
    auto area = input::to_logical_area(session->touch_port, p);
    ASSERT_TRUE(area);
    EXPECT_EQ(area->width, 1280);
    EXPECT_EQ(area->height, 1024);
    EXPECT_NEAR(p.first, 1.0, 1e-4);
    EXPECT_NEAR(p.second, 0.5, 1e-4);
  });
}

TEST_F(pointer_test, a_display_offset_and_logical_scale_apply) {
  auto port = touch_port_for(1920, 1080, 3840, 2160);
  port.offset_x = 1000;
  port.offset_y = 20;
  port.display_to_logical = 2;
  mail->event<input::touch_port_t>(mail::touch_port)->raise(port);
  on_worker([&] {
    auto p = input::map_to_touch_port(*session, {1920, 1080}, {1920, 1080});
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->first, 1000 + 1920, 0.01);
    EXPECT_NEAR(p->second, 20 + 1080, 0.01);
  });
}

TEST_F(pointer_test, positions_before_the_first_touch_port_are_ignored) {
  test_support::log_capture_t log {0};
  on_worker([&] {
    EXPECT_FALSE(input::map_to_touch_port(*session, {1, 1}, {10, 10}));
  });
  EXPECT_NE(log.out().find("Ignoring early absolute input without a touch port"), std::string::npos);
}

TEST_F(pointer_test, invalid_reference_sizes_are_refused) {
  test_support::log_capture_t log {3};
  mail->event<input::touch_port_t>(mail::touch_port)->raise(touch_port_for(1920, 1080, 1920, 1080));
  send(session, mouse_abs(10, 10, 1920, 0));
  send(session, mouse_abs(10, 10, -1920, 1080));
  auto out = log.out();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("Warning: Client passed invalid dimensions"), std::string::npos) << out;
}

TEST_F(pointer_test, absolute_left_release_waits_10ms_and_a_right_press_clicks_at_once) {
  mail->event<input::touch_port_t>(mail::touch_port)->raise(touch_port_for(1920, 1080, 1920, 1080));
  send(session, mouse_abs(10, 10, 1920, 1080));
  send(session, mouse_button(true, 1));
  {
    // Held on the worker, so the 10 ms task cannot run between the checks.
    on_worker([&] {
      EXPECT_TRUE(input::mouse_press[1]);
      EXPECT_EQ(input::mouse_press_owner[1], session.get());
    });
  }
  // Both packets and the checks in one task of the pool's only worker: the
  // delayed release, a task of the same worker, cannot run before the
  // checks however slowly this machine goes.
  const input::packet_t left_release = mouse_button(false, 1);
  const input::packet_t right_press = mouse_button(true, 3);
  on_worker([&] {
    input::passthrough(session, left_release);
    // Within the 10 ms: the left button still belongs to the session.
    EXPECT_TRUE(session->left_release_task.has_value());
    EXPECT_FALSE(input::mouse_press[1]);
    EXPECT_EQ(input::mouse_press_owner[1], session.get());
    // The right press while the release is pending is a click: nothing is
    // left held.
    input::passthrough(session, right_press);
    EXPECT_FALSE(input::mouse_press[3]);
    EXPECT_EQ(input::mouse_press_owner[3], nullptr);
  });
  // Then the release runs by itself (waited for, bounded).
  bool released = false;
  for (int i = 0; i < 200 && !released; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds {5});
    on_worker([&] {
      released = !session->left_release_task.has_value();
    });
  }
  EXPECT_TRUE(released) << "the delayed left release never ran";
  on_worker([&] {
    EXPECT_EQ(input::mouse_press_owner[1], nullptr);
  });
  // With no release pending, a right press is held as usual.
  send(session, right_press);
  on_worker([&] {
    EXPECT_TRUE(input::mouse_press[3]);
    EXPECT_EQ(input::mouse_press_owner[3], session.get());
  });
  send(session, mouse_button(false, 3));

  // A relative pointer releases at once.
  send(session, mouse_rel(1, 1));
  send(session, mouse_button(true, 1));
  send(session, mouse_button(false, 1));
  on_worker([&] {
    EXPECT_FALSE(session->left_release_task.has_value());
    EXPECT_EQ(input::mouse_press_owner[1], nullptr);
  });
}

TEST_F(pointer_test, a_button_another_session_pressed_is_not_released) {
  auto other = make_session();
  send(other, mouse_button(true, 2));
  send(session, mouse_button(false, 2));
  send(session, mouse_button(true, 2));  // already down: nothing
  on_worker([&] {
    EXPECT_TRUE(input::mouse_press[2]);
    EXPECT_EQ(input::mouse_press_owner[2], other.get());
  });
  input::reset(other);
  drain(other);
}

TEST_F(pointer_test, scroll_remainders_carry_without_high_resolution) {
  options.set([](config::input_t &in) {
    in.high_resolution_scrolling = false;
  });
  struct step_t {
    bytes_t packet;
    std::int32_t remainder;
    std::int32_t hremainder;
  };
  const step_t steps[] {
    {scroll(-50), -50, 0},
    {scroll(-50), -100, 0},
    {scroll(-50), -30, 0},  // -150: one notch of -120 out, -30 kept
    {hscroll(60), -30, 60},
    {hscroll(60), -30, 0},
    {scroll(300), 30, 0},  // 270: two notches out
  };
  for (const auto &s : steps) {
    send(session, s.packet);
    on_worker([&] {
      EXPECT_EQ(session->scroll_remainder, s.remainder);
      EXPECT_EQ(session->hscroll_remainder, s.hremainder);
    });
  }
}

TEST(input_touch, orientation_from_rotation) {
  const std::pair<std::uint16_t, int> cases[] {
    {0, 0}, {45, 45}, {90, 90}, {91, 89}, {180, 0}, {269, -89}, {270, -90}, {300, -60}, {359, -1}, {405, 45}, {0xFFFF, 90},
  };
  for (auto [rotation, orientation] : cases) {
    EXPECT_EQ(input::touch_orientation(rotation), orientation) << rotation;
  }
}

TEST(input_touch, pen_tilt_from_rotation_and_tilt) {
  EXPECT_EQ(platf::pen_tilt(0xFFFF, 30), (std::pair {0.0f, 0.0f}));
  EXPECT_EQ(platf::pen_tilt(90, 255), (std::pair {0.0f, 0.0f}));
  auto [x0, y0] = platf::pen_tilt(0, 30);
  EXPECT_NEAR(x0, 0, 1e-4);
  EXPECT_NEAR(y0, 30, 1e-4);
  auto [x90, y90] = platf::pen_tilt(90, 30);
  auto [x450, y450] = platf::pen_tilt(450, 30);
  EXPECT_NEAR(x90, -30, 1e-4);
  EXPECT_NEAR(y90, 0, 1e-4);
  EXPECT_FLOAT_EQ(x450, x90);
  EXPECT_FLOAT_EQ(y450, y90);
}
