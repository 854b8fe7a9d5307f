// One measurement of the host's load: the host statistics service takes it,
// the web console shows it and the session history stores it with each
// sample, so it sits below all three.
#pragma once

#include <cstdint>

namespace platf {

  // -1 (floats) and 0 (byte counts) mean "not measured".
  struct host_stats_sample_t {
    float cpu_percent = -1;
    float cpu_temp_c = -1;
    std::uint64_t ram_used_bytes = 0;
    std::uint64_t ram_total_bytes = 0;
    float gpu_percent = -1;
    float gpu_encoder_percent = -1;
    float gpu_temp_c = -1;
    std::uint64_t vram_used_bytes = 0;
    std::uint64_t vram_total_bytes = 0;
    double net_rx_bps = -1;
    double net_tx_bps = -1;
  };

}  // namespace platf
