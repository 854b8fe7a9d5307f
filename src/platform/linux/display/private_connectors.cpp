// Listing of the private virtual connectors from sysfs.
#include "platform/linux/display/private_connectors.h"

#include <filesystem>
#include <system_error>

namespace platf::linux_private_display {

  namespace {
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
  }  // namespace

  std::vector<std::string> list_private_connectors() {
    namespace fs = std::filesystem;
    std::vector<std::string> connectors;
    std::error_code ec;
    fs::directory_iterator it {"/sys/class/drm", ec};
    for (; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
      auto connector = connector_part(it->path().filename().string());
      if (connector.empty()) {
        continue;
      }
      std::error_code canonical_ec;
      const auto device = fs::canonical(it->path(), canonical_ec);
      if (!canonical_ec && device.string().find("/devices/faux/kestrabel") != std::string::npos) {
        connectors.push_back(std::move(connector));
      }
    }
    return connectors;
  }

}  // namespace platf::linux_private_display
