// The force-feedback mixer of the uinput pads: the effects a game uploaded,
// which of them play, and the two rumble strengths they add up to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

struct ff_effect;

namespace uinputkit {

  // One uploaded effect. Times are steady-clock nanoseconds.
  struct ff_record_t {
    static constexpr std::int64_t not_playing = INT64_MIN;

    std::int64_t start = not_playing;
    std::int64_t end = not_playing;
    std::int64_t length_ms = 0;  // capped at 32767
    std::int64_t delay_ms = 0;
    std::uint16_t attack_length = 0;
    std::uint16_t attack_level = 0;
    std::uint16_t fade_length = 0;
    std::uint16_t fade_level = 0;
    std::int64_t start_weak = 0;
    std::int64_t start_strong = 0;
    std::int64_t end_weak = 0;
    std::int64_t end_strong = 0;
  };

  // The record of a kernel effect (rumble, constant, periodic, ramp; other
  // types give a silent record).
  ff_record_t ff_record_of(const ff_effect &effect);

  // Level 0..65535 of one effect at `now`.
  std::int64_t ff_level(const ff_record_t &e, bool strong, std::int64_t now);

  class ForceFeedbackMixer {
  public:
    // A new or replaced effect (replacing one stops it).
    void upload(int id, const ff_record_t &record);
    void erase(int id);
    void set_gain(int value);
    // Value 0 stops the effect, any other plays it; unknown ids are ignored.
    void play(int id, int value, std::int64_t now);

    // (strong, weak) after the gain when the totals changed since the last
    // report; empty otherwise.
    std::optional<std::pair<int, int>> report(std::int64_t now);

  private:
    std::map<int, ff_record_t> effects_;
    std::int64_t gain_ = 65535;
    std::int64_t last_strong_ = 0;
    std::int64_t last_weak_ = 0;
  };

}  // namespace uinputkit
