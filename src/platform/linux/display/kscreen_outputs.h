// Reading single outputs out of a KScreen configuration, and the bounded
// waits until the desktop (and the capture layer) shows what was asked.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/display/display_device.h"

namespace platf::linux_private_display {

  // A requested rate: hertz, or numerator/denominator hertz (0 when the
  // denominator is 0).
  using refresh_rate_t = std::variant<double, display_device::Rational>;
  double refresh_hz(const refresh_rate_t &rate);

  // The refresh rate of the output's current mode, 0.0 when none is listed.
  double current_refresh_rate(const nlohmann::json &output);

  // The mode `mode_id` of the output runs within max(0.00101 x rate, 0.2) Hz
  // of the requested rate.
  bool mode_matches_refresh(const nlohmann::json &output, const std::string &mode_id, const refresh_rate_t &rate);

  // The id of the mode of that exact size with the nearest rate (the fastest
  // for 9999 Hz or more; the first without a rate); empty when none.
  std::string select_mode_id(const nlohmann::json &output, const std::optional<std::pair<std::int64_t, std::int64_t>> &resolution,
                             const std::optional<refresh_rate_t> &rate);

  // The current configuration and whether an output disabled in the saved
  // layout must be disabled now too.
  struct saved_layout_check_t {
    const nlohmann::json &current;
    bool strict = false;
  };

  // The saved output's state holds in the current configuration.
  bool output_matches_saved(const saved_layout_check_t &check, const nlohmann::json &saved_output);

  // Runs `check` on fresh KScreen documents (every 50 ms, 3 s) until it
  // holds, three times in a row with require_stable; a failed read counts as
  // a miss.
  bool poll_kscreen(bool require_stable, const std::function<bool(const nlohmann::json &)> &check);

  // Polls KScreen (3 s) until every output of `saved` matches; with
  // require_stable, on three polls in a row.
  bool wait_for_saved_layout(const nlohmann::json &saved, bool strict, bool require_stable);

  // One output the composed topology wants.
  struct desired_output_t {
    std::string name;
    bool managed = false;
    std::string mode_id;
    double scale = 1.0;
    bool hdr = false;
  };

  // Polls KScreen (3 s) until every named output is connected and enabled,
  // managed ones in their mode and scale, and managed HDR-capable ones in
  // their HDR state.
  bool wait_for_published_outputs(const std::vector<std::string> &outputs, const std::vector<desired_output_t> &desired,
                                  bool require_stable);

  // The output can carry HDR: its KScreen object has an "hdr" member and the
  // connector announces HDR10.
  bool output_supports_hdr(const std::string &name, const nlohmann::json *output);

  // The capture layer's list of capturable display names.
  std::vector<std::string> capture_ready_names();
  // Replaces the source of that list (start-up wires the capture layer in;
  // until then nothing is capture-ready). Returns once no call of the
  // previous source is running.
  void set_capture_ready_source(std::function<std::vector<std::string>()> source);

  // Waits (3 s, every 100 ms) until the capture layer lists the output.
  bool wait_until_capturable(const std::string &name);

  // Waits for one descriptor until the deadline; true when an asked event
  // (or a hang-up while waiting for input) is reported.
  bool poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

  // The 50 ms pause between KScreen polls.
  void pause_between_polls();

}  // namespace platf::linux_private_display
