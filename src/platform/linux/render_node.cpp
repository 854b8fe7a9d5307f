// Choice of the DRM render node to encode on.
#include "platform/linux/services.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "config/records/config.h"

namespace platf {

  namespace fs = std::filesystem;

  namespace {
    // "prefix" followed by one or more decimal digits and nothing else.
    bool is_prefix_and_number(const std::string &name, std::string_view prefix) {
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return false;
      }
      return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
    }

    // Entries of a folder in plain lexical path order; a listing error keeps
    // what was read so far.
    std::vector<fs::path> sorted_entries(const fs::path &dir) {
      std::vector<fs::path> entries;
      std::error_code ec;
      fs::directory_iterator it {dir, ec};
      for (; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
        entries.push_back(it->path());
      }
      std::sort(entries.begin(), entries.end());
      return entries;
    }

    bool connector_connected(const fs::path &connector) {
      std::ifstream in {connector / "status"};
      std::string word;
      return static_cast<bool>(in >> word) && word == "connected";
    }

    // The first existing render node of a card, or nothing when its
    // device/drm folder cannot be listed or holds none.
    std::optional<std::string> card_render_node(const fs::path &card, const fs::path &dev_dir) {
      std::error_code ec;
      fs::directory_iterator it {card / "device" / "drm", ec};
      if (ec) {
        return std::nullopt;
      }
      std::vector<fs::path> candidates;
      for (; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (is_prefix_and_number(name, "renderD")) {
          candidates.push_back(dev_dir / name);
        }
      }
      std::sort(candidates.begin(), candidates.end());
      for (const auto &candidate : candidates) {
        std::error_code status_ec;
        const auto status = fs::status(candidate, status_ec);
        if (!status_ec && fs::exists(status)) {
          return candidate.string();
        }
      }
      return std::nullopt;
    }
  }  // namespace

  std::string connected_render_node(const fs::path &sysfs_dir, const fs::path &dev_dir) {
    const auto entries = sorted_entries(sysfs_dir);
    for (const auto &card : entries) {
      const auto card_name = card.filename().string();
      if (!is_prefix_and_number(card_name, "card")) {
        continue;
      }
      const auto connector_prefix = card_name + "-";
      for (const auto &connector : entries) {
        const auto name = connector.filename().string();
        if (name.compare(0, connector_prefix.size(), connector_prefix) != 0 || !connector_connected(connector)) {
          continue;
        }
        // Only the first connected connector of a card is looked at.
        if (auto node = card_render_node(card, dev_dir)) {
          return *node;
        }
        break;
      }
    }
    return {};
  }

  std::string render_device_path() {
    {
      std::shared_lock lock {config::config_lock};
      if (!config::video.adapter_name.empty()) {
        return config::video.adapter_name;
      }
    }
    if (auto node = connected_render_node("/sys/class/drm", "/dev/dri"); !node.empty()) {
      return node;
    }
    return "/dev/dri/renderD128";
  }

}  // namespace platf
