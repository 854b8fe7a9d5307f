// Pieces of the wavelet-codec encode loop that stand on their own: the
// per-frame byte cap and the send-rate tracker of static pictures.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace video {

  // Bytes one wavelet frame may take for a packet size and framing.
  std::uint64_t sablewave_frame_byte_cap(int packet_size, bool critical_fec, bool length_prefixed);

  // Tracks how much of each "records" frame repeats the previous one and,
  // when a static picture comes late, reports (percentage, bytes) of extra
  // send rate; (0, 0) otherwise.
  class sablewave_rate_probe_t {
  public:
    explicit sablewave_rate_probe_t(double nominal_interval_s);

    // `t` in seconds of the steady clock.
    std::pair<int, std::uint64_t> track(double t, const std::vector<std::uint8_t> &frame, int bitrate_kbps);

    std::pair<int, std::uint64_t> reset();

  private:
    double nominal_;
    std::map<std::uint32_t, std::uint64_t> previous_records_;
    std::uint64_t previous_total_ = 0;
    std::uint64_t previous_header_key_ = 0;
    double previous_time_ = 0;
    bool have_previous_ = false;
    double smoothed_ = 0;
    double slow_time_ = 0;
  };

}  // namespace video
