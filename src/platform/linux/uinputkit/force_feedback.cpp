// Force-feedback effects mixed into two rumble strengths.
#include "platform/linux/uinputkit/force_feedback.h"

#include <algorithm>
#include <cstdlib>
#include <linux/input.h>

namespace uinputkit {

  namespace {
    constexpr std::int64_t level_max = 65535;

    std::int64_t clamp_level(std::int64_t v) {
      return std::clamp<std::int64_t>(v, 0, level_max);
    }

    // Signed levels (constant, periodic, ramp) push either way; either way
    // is as strong a rumble.
    std::int64_t magnitude(std::int64_t v) {
      return std::min<std::int64_t>(std::abs(v), level_max);
    }

    void set_envelope(ff_record_t &r, const ff_envelope &env) {
      r.attack_length = env.attack_length;
      r.attack_level = env.attack_level;
      r.fade_length = env.fade_length;
      r.fade_level = env.fade_level;
    }
  }  // namespace

  ff_record_t ff_record_of(const ff_effect &effect) {
    ff_record_t r;
    r.length_ms = std::min<std::int64_t>(effect.replay.length, 32767);
    r.delay_ms = std::min<std::int64_t>(effect.replay.delay, 32767);
    std::int64_t weak_start = 0, weak_end = 0, strong_start = 0, strong_end = 0;
    switch (effect.type) {
      case FF_RUMBLE:
        weak_start = weak_end = effect.u.rumble.weak_magnitude;
        strong_start = strong_end = effect.u.rumble.strong_magnitude;
        break;
      case FF_CONSTANT:
        weak_start = weak_end = strong_start = strong_end = magnitude(effect.u.constant.level);
        set_envelope(r, effect.u.constant.envelope);
        break;
      case FF_PERIODIC:
        weak_start = weak_end = strong_start = strong_end = magnitude(effect.u.periodic.magnitude);
        set_envelope(r, effect.u.periodic.envelope);
        break;
      case FF_RAMP:
        weak_start = strong_start = magnitude(effect.u.ramp.start_level);
        weak_end = strong_end = magnitude(effect.u.ramp.end_level);
        set_envelope(r, effect.u.ramp.envelope);
        break;
      default:
        break;
    }
    r.start_weak = weak_start;
    r.end_weak = weak_end;
    r.start_strong = strong_start;
    r.end_strong = strong_end;
    return r;
  }

  std::int64_t ff_level(const ff_record_t &e, bool strong, std::int64_t now) {
    if (e.start == ff_record_t::not_playing || e.end == ff_record_t::not_playing) {
      return 0;
    }
    if (now < e.start || now > e.end || e.length_ms == 0) {
      return 0;
    }
    const std::int64_t remaining = (e.end - now) / 1'000'000;
    const std::int64_t elapsed = e.length_ms - remaining;
    const std::int64_t from = strong ? e.start_strong : e.start_weak;
    const std::int64_t to = strong ? e.end_strong : e.end_weak;
    std::int64_t level = clamp_level(from + (to - from) * elapsed / e.length_ms);
    if (elapsed < e.attack_length) {
      level = (level * elapsed + std::int64_t {e.attack_level} * (e.attack_length - elapsed)) / e.attack_length;
    } else if (remaining < e.fade_length) {
      level = (level * remaining + std::int64_t {e.fade_level} * (e.fade_length - remaining)) / e.fade_length;
    }
    return clamp_level(level);
  }

  void ForceFeedbackMixer::upload(int id, const ff_record_t &record) {
    effects_[id] = record;
  }

  void ForceFeedbackMixer::erase(int id) {
    effects_.erase(id);
  }

  void ForceFeedbackMixer::set_gain(int value) {
    gain_ = std::clamp<std::int64_t>(value, 0, level_max);
  }

  void ForceFeedbackMixer::play(int id, int value, std::int64_t now) {
    auto it = effects_.find(id);
    if (it == effects_.end()) {
      return;
    }
    auto &e = it->second;
    if (value != 0) {
      e.start = now + e.delay_ms * 1'000'000;
      e.end = e.start + e.length_ms * 1'000'000;
    } else {
      e.end = ff_record_t::not_playing;
    }
  }

  std::optional<std::pair<int, int>> ForceFeedbackMixer::report(std::int64_t now) {
    std::int64_t strong = 0, weak = 0;
    for (const auto &[id, e] : effects_) {
      strong += ff_level(e, true, now);
      weak += ff_level(e, false, now);
    }
    // Two strong effects stay a strong rumble rather than wrapping round.
    strong = clamp_level(strong);
    weak = clamp_level(weak);
    if (strong == last_strong_ && weak == last_weak_) {
      return std::nullopt;
    }
    last_strong_ = strong;
    last_weak_ = weak;
    return std::pair {static_cast<int>(strong * gain_ / level_max), static_cast<int>(weak * gain_ / level_max)};
  }

}  // namespace uinputkit
