// Which display a capture thread captures, and the display-name lookups of
// a display switch.
#include <algorithm>
#include <cctype>
#include <locale>
#include <shared_mutex>

#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "foundation/logging.h"
#include "platform/linux/capture/platform_init.h"
#include "video/capture.h"

namespace video {

  namespace {
    std::mutex lister_mutex;
    display_lister_t lister;  // guarded by lister_mutex; empty: the platform's

    std::vector<std::string> list_displays(platf::mem_type_e mem_type) {
      display_lister_t f;
      {
        std::lock_guard lk {lister_mutex};
        f = lister;
      }
      return f ? f(mem_type) : platf::display_names(mem_type);
    }

    bool same_name(const std::string &a, const std::string &b) {
      if (a.size() != b.size()) {
        return false;
      }
      const std::locale loc;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(a[i], loc) != std::toupper(b[i], loc)) {
          return false;
        }
      }
      return true;
    }

    std::optional<std::size_t> position(const std::string &name, const std::vector<std::string> &names) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (same_name(names[i], name)) {
          return i;
        }
      }
      return std::nullopt;
    }
  }  // namespace

  void set_display_lister(display_lister_t f) {
    std::lock_guard lk {lister_mutex};
    lister = std::move(f);
  }

  std::optional<std::size_t> find_display_index(const std::string &name, const std::vector<std::string> &names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto &n = names[i];
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return i;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> display_name_for_switch(bool explicit_source, int index, const std::vector<std::string> &names) {
    if (explicit_source || index < 0 || names.empty()) {
      return std::nullopt;
    }
    return names[std::min(static_cast<std::size_t>(index), names.size() - 1)];
  }

  void select_capture_display(platf::mem_type_e mem_type, std::vector<std::string> &names, int &index, const std::optional<std::string> &output, bool use_output, bool log) {
    if (use_output) {
      names = list_displays(mem_type);
      if (!output || output->empty()) {
        QM_LOG(error) << "Remote monitor capture has no assigned output; refusing global display selection.";
        names.clear();
        index = -1;
        return;
      }
      if (const auto at = position(*output, names)) {
        index = static_cast<int>(*at);
      } else {
        names.clear();
        index = -1;
      }
      return;
    }

    const auto override_name = config::runtime_output_name();
    const auto effective = config::output_name();
    std::string previous = index >= 0 && static_cast<std::size_t>(index) < names.size() ? names[static_cast<std::size_t>(index)] : std::string {};

    auto old = std::move(names);
    names = list_displays(mem_type);
    if (names.empty()) {
      if (!old.empty()) {
        if (log) {
          QM_LOG(error) << "No displays were found after reenumeration; retrying with backoff.";
        }
        names = std::move(old);
        return;
      }
      names = {effective};
    }

    index = 0;
    if (override_name && !effective.empty()) {
      if (const auto at = position(effective, names)) {
        index = static_cast<int>(*at);
        return;
      }
      QM_LOG(warning) << "Runtime display override [" << *override_name << "] mapped to [" << effective << "] but was not found in the capture display list";
    }
    if (previous.empty()) {
      previous = config::configured_output_name();
    }
    if (!previous.empty()) {
      if (const auto at = position(previous, names)) {
        index = static_cast<int>(*at);
        return;
      }
      QM_LOG(warning) << "Previous active display [" << previous << "] is no longer present";
      if (!effective.empty()) {
        if (const auto at = position(effective, names)) {
          index = static_cast<int>(*at);
        }
      }
      return;
    }
    if (const auto at = position(effective, names)) {
      index = static_cast<int>(*at);
    }
  }

}  // namespace video
