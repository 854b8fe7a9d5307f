// The launcher's three command forms and their values. The values are
// checked with the catalog's own builder of the broker command, so the
// host, the broker and the launcher accept the same option sets.
#include "steam_launch.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/linux/catalog/keyvalues.h"

namespace steam_launch {

  namespace {

    bool flag(std::string_view word, bool &out) {
      if (word != "0" && word != "1") {
        return false;
      }
      out = word == "1";
      return true;
    }

  }  // namespace

  std::optional<arguments_t> parse_arguments(int argc, const char *const *argv) {
    arguments_t parsed;
    for (int i = 1; i < argc; ++i) {
      parsed.values.emplace_back(argv[i]);
    }
    const auto &v = parsed.values;
    if (argc == 3 && v[0] == "--big-picture") {
      if (v[1] != "steam://open/bigpicture" && v[1] != "steam://close/bigpicture") {
        return std::nullopt;
      }
      parsed.form = form_e::big_picture;
      return parsed;
    }
    bool global = false;
    if (argc == 12 && v[0] == "--global") {
      global = true;
      parsed.form = form_e::global;
      parsed.app_id = 1;
    } else if (argc == 13 && platf::steam::parse_u32(v[0], parsed.app_id) && parsed.app_id != 0) {
      parsed.form = form_e::direct;
    } else {
      return std::nullopt;
    }

    auto &o = parsed.options;
    o.provider = v[1];
    o.preset = v[3];
    o.method = v[5];
    bool ok = platf::steam::parse_u32(v[2], o.limit_millihz);
    ok = flag(v[4], o.graph) && ok;
    ok = flag(v[6], o.smooth) && ok;
    ok = flag(v[7], o.queue) && ok;
    ok = flag(v[9], o.wayland_hdr_compatibility) && ok;
    ok = flag(v[10], o.dualsense_compatibility) && ok;
    if (global) {
      ok = (v[8] == "sdr" || v[8] == "sdr10" || v[8] == "hdr") && ok;
      o.hdr = v[8] == "hdr";
      o.dualsense_wait = false;
    } else {
      ok = flag(v[8], o.hdr) && ok;
      ok = flag(v[11], o.dualsense_wait) && ok;
    }
    if (!ok || (o.wayland_hdr_compatibility && !o.hdr)) {
      return std::nullopt;
    }
    // The global hand-off has no "something to do" rule: checked as if HDR
    // were on, while the record keeps what COLOR_MODE said.
    auto checked = o;
    if (global) {
      checked.hdr = true;
    }
    if (platf::steam::direct_launch_command(parsed.app_id, checked).empty()) {
      return std::nullopt;
    }
    return parsed;
  }

  int run(int argc, const char *const *argv) {
    const auto parsed = parse_arguments(argc, argv);
    if (!parsed) {
      std::fputs(usage_text, stderr);
      return status_usage;
    }
    switch (parsed->form) {
      case form_e::big_picture:
        big_picture(parsed->values[1]);
        return status_refused;
      case form_e::global:
        return run_global_limiter(parsed->values, parsed->options);
      case form_e::direct:
        break;
    }
    return direct_launch(parsed->app_id, parsed->options);
  }

}  // namespace steam_launch
