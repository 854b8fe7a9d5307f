// Display mode request from the video options and the launch record.
#include "platform/linux/display/mode_request.h"

#include "config/runtime_overrides.h"
#include "config/word_tables.h"
#include "session/launch_session.h"

namespace platf::linux_private_display {

  namespace {
    using resolution_t = std::pair<std::uint32_t, std::uint32_t>;

    display_device::Rational rational(std::uint32_t numerator, std::uint32_t denominator) {
      return {numerator, denominator};
    }

    std::optional<display_device::Rational> as_rational(const std::optional<refresh_rate_t> &rate) {
      if (!rate) {
        return std::nullopt;
      }
      if (const auto *r = std::get_if<display_device::Rational>(&*rate)) {
        return *r;
      }
      return std::nullopt;
    }

    bool same_rate(const display_device::Rational &a, const display_device::Rational &b) {
      return static_cast<std::uint64_t>(a.numerator) * b.denominator == static_cast<std::uint64_t>(b.numerator) * a.denominator;
    }

    // Parses one optional text; false on a malformed text.
    bool parse_resolution(const std::string &text, std::optional<resolution_t> &out) {
      std::optional<config::resolution_t> parsed;
      if (!config::parse_resolution(text, parsed)) {
        return false;
      }
      out.reset();
      if (parsed) {
        out = resolution_t {parsed->width, parsed->height};
      }
      return true;
    }

    bool parse_rate(const std::string &text, bool fraction, std::optional<display_device::Rational> &out) {
      std::optional<config::refresh_rate_t> parsed;
      if (!config::parse_refresh_rate(text, parsed, fraction)) {
        return false;
      }
      out.reset();
      if (parsed) {
        out = rational(parsed->numerator, parsed->denominator);
      }
      return true;
    }

    constexpr int option_auto = 1;
    constexpr int option_manual = 2;
    constexpr int refresh_prefer_highest = 3;
  }  // namespace

  mode_request_t mode_request_from_session(const config::video_t &video, const rtsp_stream::launch_session_t &session) {
    const auto &dd = video.dd;
    // The refresh candidate in mHz: a client display mode override's own rate,
    // else the client's (whole hertz, 1..999, are scaled up). No launch sets
    // a separate refresh override, so the record carries none.
    std::int64_t r = 0;
    if (session.override_refresh_mhz != 0) {
      r = session.override_refresh_mhz;
    } else if (session.refresh_mhz > 0) {
      r = session.refresh_mhz;
      r = r <= 999 ? r * 1000 : r;
    }
    if (dd.dd_configuration_option < 1 || dd.dd_configuration_option > 4) {
      return configuration_disabled_t {};
    }
    display_request_t request;
    if (config::runtime_override_enabled("rtx_hdr") && video.rtx_hdr) {
      request.hdr = hdr_state_e::disabled;
    } else if (dd.dd_wa_dummy_plug_hdr10) {
      request.hdr = hdr_state_e::enabled;
    } else if (dd.dd_hdr_option == option_auto) {
      const bool on = session.hdr_requested && !session.prefer_10bit_sdr && !session.hdr_forced_off;
      request.hdr = on ? hdr_state_e::enabled : hdr_state_e::disabled;
    }

    bool client_mode = false;
    if (session.resolution_override) {
      if (session.resolution_override->width == 0 || session.resolution_override->height == 0) {
        return parse_failed_t {};
      }
      request.resolution = resolution_t {session.resolution_override->width, session.resolution_override->height};
      client_mode = session.mode_overridden;
    } else if (session.mode_overridden || dd.dd_resolution_option == option_auto) {
      if (session.width < 0 || session.height < 0) {
        return parse_failed_t {};
      }
      request.resolution = resolution_t {static_cast<std::uint32_t>(session.width), static_cast<std::uint32_t>(session.height)};
      client_mode = session.mode_overridden;
    } else if (dd.dd_resolution_option == option_manual) {
      if (!parse_resolution(dd.dd_manual_resolution, request.resolution) || !request.resolution) {
        return parse_failed_t {};
      }
    }

    if (client_mode) {
      if (r == 0) {
        return parse_failed_t {};
      }
      request.refresh_rate = rational(static_cast<std::uint32_t>(r), 1000);
      return request;
    }
    switch (dd.dd_refresh_rate_option) {
      case option_manual: {
        std::optional<display_device::Rational> manual;
        if (!parse_rate(dd.dd_manual_refresh_rate, true, manual) || !manual) {
          return parse_failed_t {};
        }
        request.refresh_rate = *manual;
        break;
      }
      case refresh_prefer_highest:
        request.refresh_rate = rational(10000, 1);
        break;
      case option_auto:
        if (r == 0 && session.refresh_mhz < 0) {
          return parse_failed_t {};
        }
        request.refresh_rate = rational(static_cast<std::uint32_t>(r), 1000);
        break;
      default:
        break;
    }

    const bool auto_resolution = dd.dd_resolution_option == option_auto;
    const bool auto_refresh = dd.dd_refresh_rate_option == option_auto;
    if (auto_resolution) {
      const bool mixed = auto_refresh;
      const auto &list = mixed ? dd.dd_mode_remapping.mixed : dd.dd_mode_remapping.resolution_only;
      for (const auto &entry : list) {
        std::optional<resolution_t> requested_resolution;
        std::optional<resolution_t> final_resolution;
        std::optional<display_device::Rational> requested_rate;
        std::optional<display_device::Rational> final_rate;
        if (!parse_resolution(entry.requested_resolution, requested_resolution) || !parse_resolution(entry.final_resolution, final_resolution)) {
          return parse_failed_t {};
        }
        if (mixed && (!parse_rate(entry.requested_fps, false, requested_rate) || !parse_rate(entry.final_refresh_rate, true, final_rate))) {
          return parse_failed_t {};
        }
        if (!final_resolution && !final_rate) {
          return parse_failed_t {};
        }
        const bool resolution_matches = !requested_resolution || (request.resolution && *request.resolution == *requested_resolution);
        const auto current_rate = as_rational(request.refresh_rate);
        const bool rate_matches = !mixed || !requested_rate || (current_rate && same_rate(*current_rate, *requested_rate));
        if (resolution_matches && rate_matches) {
          if (final_resolution) {
            request.resolution = final_resolution;
          }
          if (final_rate) {
            request.refresh_rate = *final_rate;
          }
          break;
        }
      }
    } else if (auto_refresh) {
      for (const auto &entry : dd.dd_mode_remapping.refresh_rate_only) {
        std::optional<display_device::Rational> requested_rate;
        std::optional<display_device::Rational> final_rate;
        if (!parse_rate(entry.requested_fps, false, requested_rate) || !parse_rate(entry.final_refresh_rate, true, final_rate) || !final_rate) {
          return parse_failed_t {};
        }
        const auto current_rate = as_rational(request.refresh_rate);
        if (!requested_rate || (current_rate && same_rate(*current_rate, *requested_rate))) {
          request.refresh_rate = *final_rate;
          break;
        }
      }
    }
    return request;
  }

}  // namespace platf::linux_private_display
