// A moving test pattern drawn on an X screen by a small X client, and the
// reader that finds its frame counter again in a decoded picture: colour
// bars, the counter as 16 black or white blocks with their inverse below
// (so a misread is noticed), and a bar that moves with the counter. Every
// position is a share of the screen size, so a scaled picture reads too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

  class test_pattern_t {
  public:
    test_pattern_t() = default;
    ~test_pattern_t();
    test_pattern_t(const test_pattern_t &) = delete;
    test_pattern_t &operator=(const test_pattern_t &) = delete;

    // Opens the display and maps a window that covers the whole screen.
    bool open(const std::string &display);

    // Draws the pattern of `counter` and waits until the server did.
    void paint(std::uint32_t counter);

    // The whole screen as packed RGB, as the X server holds it now.
    std::vector<std::uint8_t> grab();

    int width() const { return width_; }
    int height() const { return height_; }
    const std::string &error() const { return error_; }

  private:
    void *display_ = nullptr;  // Display*
    unsigned long window_ = 0;
    void *gc_ = nullptr;  // GC
    int width_ = 0;
    int height_ = 0;
    std::string error_;
  };

  // Paints the next counter of `pattern` every `period` on a thread of its
  // own until stopped or destroyed, so the screen keeps changing under a
  // stream.
  class pattern_painter_t {
  public:
    pattern_painter_t(test_pattern_t &pattern, std::chrono::milliseconds period): thread_ {[this, &pattern, period] {
      for (std::uint32_t counter = 1; painting_; ++counter) {
        pattern.paint(counter);
        std::this_thread::sleep_for(period);
      }
    }} {}
    ~pattern_painter_t() {
      stop();
    }
    pattern_painter_t(const pattern_painter_t &) = delete;
    pattern_painter_t &operator=(const pattern_painter_t &) = delete;

    void stop() {
      painting_ = false;
      if (thread_.joinable()) {
        thread_.join();
      }
    }

  private:
    std::atomic<bool> painting_ {true};
    std::thread thread_;  // last: starts once the flag exists
  };

  // The counter a picture shows, or nothing when the blocks do not read
  // consistently (not the pattern, or too damaged).
  std::optional<std::uint32_t> read_pattern_counter(const std::vector<std::uint8_t> &rgb, int width, int height);

  struct picture_difference_t {
    double mean = 0;  // mean absolute difference per channel value
    double outside = 0;  // share of pixels with a channel off by more than the limit
  };

  // Compares two packed RGB pictures of the same size.
  picture_difference_t compare_pictures(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b, int limit);

}  // namespace test_support
