// KScreen output inspection and settle waits.
#include "platform/linux/display/kscreen_outputs.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/linux/display/kscreen.h"
#include "platform/linux/display/private_connectors.h"

namespace platf::linux_private_display {

  namespace {
    constexpr auto phase = std::chrono::seconds {3};
    constexpr int stable_polls = 3;

    // Calls hold it shared, so a replacement waits until no call of the old
    // source (whose captures may be about to go away) is running.
    std::shared_mutex capture_source_mutex;
    std::function<std::vector<std::string>()> capture_source;  // guarded by capture_source_mutex

    const nlohmann::json *find_mode(const nlohmann::json &output, const std::string &id) {
      for (const auto *mode : kjson::elements(kjson::member(output, "modes"))) {
        if (kjson::text(*mode, "id") == id) {
          return mode;
        }
      }
      return nullptr;
    }

    // Sleeps the whole pause even when a signal interrupts it.
    void sleep_for(std::chrono::milliseconds pause) {
      const auto until = std::chrono::steady_clock::now() + pause;
      std::this_thread::sleep_until(until);
    }

  }  // namespace

  // Runs `check` on fresh KScreen documents until it holds (three times in
  // a row when stable) or the phase ends.
  bool poll_kscreen(bool require_stable, const std::function<bool(const nlohmann::json &)> &check) {
    const auto deadline = std::chrono::steady_clock::now() + phase;
    int matches = 0;
    while (true) {
      const auto document = query_kscreen();
      if (document && check(*document)) {
        ++matches;
        if (!require_stable || matches >= stable_polls) {
          return true;
        }
      } else {
        matches = 0;
      }
      pause_between_polls();
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  double refresh_hz(const refresh_rate_t &rate) {
    if (const auto *hz = std::get_if<double>(&rate)) {
      return *hz;
    }
    const auto &r = std::get<display_device::Rational>(rate);
    return r.denominator == 0 ? 0.0 : static_cast<double>(r.numerator) / r.denominator;
  }

  double current_refresh_rate(const nlohmann::json &output) {
    const auto *mode = find_mode(output, kjson::text(output, "currentModeId"));
    return mode ? kjson::number(*mode, "refreshRate", 0.0) : 0.0;
  }

  bool mode_matches_refresh(const nlohmann::json &output, const std::string &mode_id, const refresh_rate_t &rate) {
    const auto *mode = find_mode(output, mode_id);
    if (mode == nullptr) {
      return false;
    }
    const double r = kjson::number(*mode, "refreshRate", 0.0);
    const double q = refresh_hz(rate);
    return std::isfinite(r) && std::isfinite(q) && std::abs(r - q) < std::max(0.00101 * q, 0.2);
  }

  std::string select_mode_id(const nlohmann::json &output, const std::optional<std::pair<std::int64_t, std::int64_t>> &resolution,
                             const std::optional<refresh_rate_t> &rate) {
    const bool highest = rate && refresh_hz(*rate) >= 9999.0;
    const nlohmann::json *best = nullptr;
    double best_score = 0.0;
    for (const auto *mode : kjson::elements(kjson::member(output, "modes"))) {
      if (resolution && kjson::size(*mode, "size") != *resolution) {
        continue;
      }
      const double r = kjson::number(*mode, "refreshRate", 0.0);
      double score = 0.0;
      if (highest) {
        score = -r;
      } else if (rate) {
        score = std::abs(r - refresh_hz(*rate));
      }
      if (best == nullptr || score < best_score) {
        best = mode;
        best_score = score;
      }
    }
    return best ? kjson::text(*best, "id") : std::string {};
  }

  bool output_matches_saved(const saved_layout_check_t &check, const nlohmann::json &saved) {
    const auto *current = find_kscreen_output(check.current, kjson::text(saved, "name"));
    const bool saved_enabled = kjson::flag(saved, "enabled");
    if (current == nullptr || !kjson::flag(*current, "connected")) {
      return !saved_enabled;
    }
    if (!saved_enabled) {
      return !(check.strict && kjson::flag(*current, "enabled"));
    }
    if (!kjson::flag(*current, "enabled")) {
      return false;
    }
    const auto saved_mode = kjson::text(saved, "currentModeId");
    const bool mode_ok = saved_mode.empty() || saved_mode == kjson::text(*current, "currentModeId") ||
                         (kjson::member(saved, "size") == kjson::member(*current, "size") &&
                          std::abs(current_refresh_rate(saved) - current_refresh_rate(*current)) < 0.2);
    const bool hdr_ok = !kjson::has(saved, "hdr") || kjson::flag(saved, "hdr") == kjson::flag(*current, "hdr");
    return mode_ok && std::abs(kjson::scale(saved, 1.0) - kjson::scale(*current, 1.0)) < 0.01 &&
           kjson::member(saved, "pos") == kjson::member(*current, "pos") &&
           kjson::integer(saved, "rotation", 1) == kjson::integer(*current, "rotation", 1) &&
           kjson::integer(saved, "priority", 0) == kjson::integer(*current, "priority", 0) && hdr_ok;
  }

  bool wait_for_saved_layout(const nlohmann::json &saved, bool strict, bool require_stable) {
    const auto outputs = kjson::elements(kjson::member(saved, "outputs"));
    return poll_kscreen(require_stable, [&](const nlohmann::json &current) {
      const saved_layout_check_t check {current, strict};
      return std::all_of(outputs.begin(), outputs.end(), [&](const nlohmann::json *o) { return output_matches_saved(check, *o); });
    });
  }

  bool wait_for_published_outputs(const std::vector<std::string> &outputs, const std::vector<desired_output_t> &desired,
                                  bool require_stable) {
    // HDR capability comes from sysfs; read it once, not on every poll.
    std::vector<bool> hdr_capable;
    for (const auto &d : desired) {
      hdr_capable.push_back(d.managed && connector_supports_hdr10(d.name));
    }
    return poll_kscreen(require_stable, [&](const nlohmann::json &current) {
      for (const auto &name : outputs) {
        const auto *o = find_kscreen_output(current, name);
        if (o == nullptr || !kjson::flag(*o, "connected") || !kjson::flag(*o, "enabled")) {
          return false;
        }
        const auto d = std::find_if(desired.begin(), desired.end(), [&](const desired_output_t &x) { return x.name == name; });
        if (d != desired.end() && d->managed &&
            (kjson::text(*o, "currentModeId") != d->mode_id || std::abs(kjson::scale(*o, 1.0) - d->scale) >= 0.01)) {
          return false;
        }
      }
      for (std::size_t i = 0; i < desired.size(); ++i) {
        if (!hdr_capable[i]) {
          continue;
        }
        const auto *o = find_kscreen_output(current, desired[i].name);
        // An output without an "hdr" member cannot switch HDR; it is not awaited.
        if (o != nullptr && kjson::exposes_hdr(*o) && kjson::flag(*o, "hdr") != desired[i].hdr) {
          return false;
        }
      }
      return true;
    });
  }

  bool output_supports_hdr(const std::string &name, const nlohmann::json *output) {
    return output != nullptr && kjson::exposes_hdr(*output) && connector_supports_hdr10(name);
  }

  std::vector<std::string> capture_ready_names() {
    std::shared_lock lk {capture_source_mutex};
    return capture_source ? capture_source() : std::vector<std::string> {};
  }

  void set_capture_ready_source(std::function<std::vector<std::string>()> source) {
    std::unique_lock lk {capture_source_mutex};
    std::swap(capture_source, source);
  }

  bool wait_until_capturable(const std::string &name) {
    const auto deadline = std::chrono::steady_clock::now() + phase;
    while (true) {
      const auto names = capture_ready_names();
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return true;
      }
      sleep_for(std::chrono::milliseconds {100});
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  bool poll_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 1) {
        return false;
      }
      pollfd p {fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        return false;
      }
      if (p.revents & (POLLERR | POLLNVAL)) {
        return false;
      }
      if (p.revents & events) {
        return true;
      }
      return events == POLLIN && (p.revents & POLLHUP);
    }
  }

  void pause_between_polls() {
    sleep_for(std::chrono::milliseconds {50});
  }

}  // namespace platf::linux_private_display
