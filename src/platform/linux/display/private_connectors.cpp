// Private virtual connectors and HDR capability, from sysfs and EDID alone.
#include "platform/linux/display/private_connectors.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "config/records/config.h"
#include "platform/linux/display/kscreen.h"
#include "platform/linux/display/vkms_broker.h"

namespace platf::linux_private_display {

  namespace {
    namespace fs = std::filesystem;

    std::mutex drm_class_mutex;
    std::string drm_class_root = "/sys/class/drm";  // guarded by drm_class_mutex

    std::string drm_class() {
      std::lock_guard lk {drm_class_mutex};
      return drm_class_root;
    }
    constexpr std::string_view own_device = "/devices/faux/kestrabel";

    // The connector part of "card<digits>-<connector>", or empty.
    std::string connector_part(const std::string &name) {
      if (name.compare(0, 4, "card") != 0) {
        return {};
      }
      std::size_t i = 4;
      while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
        ++i;
      }
      if (i == 4 || i >= name.size() || name[i] != '-' || i + 1 == name.size()) {
        return {};
      }
      return name.substr(i + 1);
    }

    bool block_sums_to_zero(std::string_view bytes, std::size_t offset) {
      unsigned sum = 0;
      for (std::size_t i = 0; i < 128; ++i) {
        sum += static_cast<unsigned char>(bytes[offset + i]);
      }
      return (sum & 0xFF) == 0;
    }

    // Walks the data blocks of one CTA-861 extension block.
    bool cta_block_announces_hdr10(std::string_view block) {
      const auto u = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(block[i]));
      };
      const unsigned d = u(2);
      std::size_t end;
      if (d == 0) {
        end = 127;
      } else if (d <= 4) {
        return false;
      } else {
        end = std::min<std::size_t>(d, 127);
      }
      std::size_t offset = 4;
      while (offset < end) {
        const unsigned tag = u(offset) >> 5;
        const unsigned length = u(offset) & 0x1F;
        const std::size_t block_end = offset + 1 + length;
        if (block_end > end) {
          break;
        }
        if (tag == 7 && length > 2 && u(offset + 1) == 6) {
          if ((u(offset + 2) & 0x04) != 0 && (u(offset + 3) & 0x01) != 0) {
            return true;
          }
        }
        offset = block_end;
      }
      return false;
    }
  }  // namespace

  std::vector<std::string> list_private_connectors() {
    std::vector<std::string> connectors;
    std::error_code ec;
    fs::directory_iterator it {fs::path {drm_class()}, ec};
    for (; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
      auto connector = connector_part(it->path().filename().string());
      if (connector.empty()) {
        continue;
      }
      std::error_code canonical_ec;
      const auto device = fs::canonical(it->path(), canonical_ec);
      if (!canonical_ec && device.string().find(own_device) != std::string::npos) {
        connectors.push_back(std::move(connector));
      }
    }
    std::sort(connectors.begin(), connectors.end());
    connectors.erase(std::unique(connectors.begin(), connectors.end()), connectors.end());
    return connectors;
  }

  bool is_private_connector(const std::string &name) {
    const auto all = list_private_connectors();
    return std::binary_search(all.begin(), all.end(), name);
  }

  std::set<std::string> private_connector_set() {
    std::vector<std::string> configured;
    {
      std::shared_lock lk {config::config_lock};
      configured = config::video.dd.virtual_display_outputs;
    }
    if (!configured.empty()) {
      return {configured.begin(), configured.end()};
    }
    const auto discovered = list_private_connectors();
    return {discovered.begin(), discovered.end()};
  }

  bool is_private_display(const std::string &name) {
    return private_connector_set().contains(name);
  }

  std::string connector_sysfs_path(const std::string &name) {
    const std::string suffix = "-" + name;
    std::vector<std::string> remembered;
    std::error_code ec;
    fs::directory_iterator it {fs::path {drm_class()}, ec};
    for (; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
      const auto entry = it->path().filename().string();
      if (entry.size() <= suffix.size() || entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
        continue;
      }
      const auto head = entry.substr(0, entry.size() - suffix.size());
      if (head.size() <= 4 || head.compare(0, 4, "card") != 0 ||
          !std::all_of(head.begin() + 4, head.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      std::error_code canonical_ec;
      const auto device = fs::canonical(it->path(), canonical_ec);
      if (!canonical_ec && device.string().find(std::string {own_device} + "/") != std::string::npos) {
        return it->path().string();
      }
      remembered.push_back(it->path().string());
    }
    if (remembered.size() == 1 && name.rfind("Virtual-", 0) != 0) {
      return remembered.front();
    }
    return {};
  }

  bool connector_supports_hdr10(const std::string &name) {
    const auto dir = connector_sysfs_path(name);
    if (dir.empty()) {
      return false;
    }
    std::string edid;
    {
      std::ifstream in {dir + "/edid", std::ios::binary};
      if (in) {
        edid.assign(std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {});
      }
    }
    if (detail::edid_announces_hdr10(edid)) {
      return true;
    }
    std::error_code ec;
    const auto device = fs::canonical(dir, ec);
    return !ec && device.string().find(std::string {own_device} + "/") != std::string::npos;
  }

  bool private_outputs_available() {
    if (!find_kscreen_doctor() || !broker_socket_trusted()) {
      return false;
    }
    const auto discovered = list_private_connectors();
    for (const auto &name : private_connector_set()) {
      const auto dir = connector_sysfs_path(name);
      if (dir.empty()) {
        continue;
      }
      if (std::binary_search(discovered.begin(), discovered.end(), name)) {
        return true;
      }
      // A configured output off the own device counts only while a monitor
      // is plugged into it.
      std::string status;
      std::ifstream {dir + "/status"} >> status;
      if (status == "connected") {
        return true;
      }
    }
    return false;
  }

  namespace detail {
    void set_drm_class_root(std::string path) {
      std::lock_guard lk {drm_class_mutex};
      drm_class_root = std::move(path);
    }

    bool edid_announces_hdr10(std::string_view edid) {
      static constexpr unsigned char header[8] {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
      if (edid.size() < 128 || !std::equal(std::begin(header), std::end(header), edid.begin(),
                                           [](unsigned char h, char c) { return h == static_cast<unsigned char>(c); }) ||
          !block_sums_to_zero(edid, 0)) {
        return false;
      }
      const std::size_t extensions = std::min<std::size_t>(static_cast<unsigned char>(edid[126]), edid.size() / 128 - 1);
      for (std::size_t k = 1; k <= extensions; ++k) {
        const auto offset = 128 * k;
        if (static_cast<unsigned char>(edid[offset]) != 2 || !block_sums_to_zero(edid, offset)) {
          continue;
        }
        if (cta_block_announces_hdr10(edid.substr(offset, 128))) {
          return true;
        }
      }
      return false;
    }
  }  // namespace detail

}  // namespace platf::linux_private_display
