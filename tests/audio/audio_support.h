// Shared pieces of the audio tests: a recording audio control, a tone
// source and an Opus decoder that checks what came out.
#pragma once

#include <opus/opus_multistream.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "foundation/mail.h"
#include "platform/linux/audio/audio_control.h"

namespace audio_test {

  inline constexpr double pi = 3.14159265358979323846;

  // A session's channel data without a real session: the owner shows how
  // many packets still hold it.
  struct fake_session_t {
    std::shared_ptr<int> owner = std::make_shared<int>(0);

    audio::channel_data_t channel_data() const {
      return audio::channel_data_t {owner, reinterpret_cast<stream::session_t *>(owner.get())};
    }
  };

  // Interleaved frames of a sine on every channel.
  class tone_t {
  public:
    tone_t(double hz, int channels, int rate = 48000): hz_ {hz}, channels_ {channels}, rate_ {rate} {}

    std::vector<float> frame(int frame_size) {
      std::vector<float> out(static_cast<std::size_t>(frame_size) * channels_);
      for (int i = 0; i < frame_size; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(2 * pi * hz_ * static_cast<double>(n_++) / rate_));
        for (int c = 0; c < channels_; ++c) {
          out[static_cast<std::size_t>(i) * channels_ + c] = v;
        }
      }
      return out;
    }

  private:
    double hz_;
    int channels_;
    int rate_;
    long n_ = 0;
  };

  // Power of one frequency in a signal (Goertzel), normalised by length.
  inline double tone_power(const std::vector<float> &signal, double hz, int rate = 48000) {
    const double w = 2 * pi * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (float x : signal) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (static_cast<double>(signal.size()) * signal.size());
  }

  // Decodes packets of one layout and keeps each channel's samples.
  class decoder_t {
  public:
    explicit decoder_t(const audio::stream_config_t &s): channels_ {s.channel_count}, per_channel_(s.channel_count) {
      int status = 0;
      decoder_ = opus_multistream_decoder_create(s.sample_rate, s.channel_count, s.streams, s.coupled_streams, s.mapping, &status);
      ok_ = decoder_ && status == OPUS_OK;
    }

    ~decoder_t() {
      if (decoder_) {
        opus_multistream_decoder_destroy(decoder_);
      }
    }

    decoder_t(const decoder_t &) = delete;
    decoder_t &operator=(const decoder_t &) = delete;

    bool ok() const { return ok_; }

    // Samples per channel decoded from the packet, negative on an Opus error.
    int decode(const std::uint8_t *data, std::size_t size) {
      std::vector<float> pcm(5760 * static_cast<std::size_t>(channels_));
      const int n = opus_multistream_decode_float(decoder_, data, static_cast<opus_int32>(size), pcm.data(), 5760, 0);
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels_; ++c) {
          per_channel_[c].push_back(pcm[static_cast<std::size_t>(i) * channels_ + c]);
        }
      }
      return n;
    }

    // One channel's decoded samples after skipping `skip` of them.
    std::vector<float> channel(int c, std::size_t skip = 0) const {
      const auto &all = per_channel_[c];
      return skip >= all.size() ? std::vector<float> {} : std::vector<float>(all.begin() + static_cast<long>(skip), all.end());
    }

  private:
    int channels_;
    std::vector<std::vector<float>> per_channel_;
    OpusMSDecoder *decoder_ = nullptr;
    bool ok_ = false;
  };

  // True when the 1 kHz tone clearly dominates its neighbours.
  inline bool is_1khz_tone(const std::vector<float> &signal) {
    if (signal.size() < 4800) {
      return false;
    }
    const double at = tone_power(signal, 1000);
    return at > 1e-3 && at > 50 * tone_power(signal, 700) && at > 50 * tone_power(signal, 1400);
  }

  // The process mail that the encode threads post to, made once.
  inline safe::mail_t process_mail() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
    });
    return mail::process_mail;
  }

}  // namespace audio_test
