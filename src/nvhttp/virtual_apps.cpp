// The virtual applications' table and the running-application alias id.
#include "nvhttp/virtual_apps.h"

#include <array>

namespace nvhttp {

  namespace {

    struct virtual_app_t {
      std::uint8_t kind;
      std::string_view title;
      std::array<std::int32_t, 3> ids;  // 0: unused slot
      std::string_view box_art;
    };

    // clang-format off
    constexpr virtual_app_t virtual_apps[] {
      {1, "Resume", {2147483501, 2147483511, 2147483601}, "resume.png"},
      {2, "Disconnect Monitor", {2147483502, 2147483602, 0}, "disconnect-remote-monitor.png"},
      {3, "Disconnect Input", {2147483503, 2147483603, 0}, "disconnect-remote-input.png"},
      {4, "Terminate", {2147483504, 2147483514, 2147483604}, "terminate.png"},
      {5, "Remote Monitor", {2147483505, 2147483515, 2147483605}, "remote-monitor.png"},
      {6, "Remote Input", {2147483506, 2147483516, 2147483606}, "remote-input.png"},
      {7, "", {2147483507, 0, 0}, ""},
    };
    // clang-format on

    constexpr std::string_view uuid_prefix = "9a1c5a25-58fe-40e0-b9aa-7d3f0000000";

  }  // namespace

  std::uint8_t virtual_app_kind(std::int32_t id, std::string_view uuid) {
    switch (id) {
      case 2147483501:
      case 2147483511:
      case 2147483601:
        return 1;
      case 2147483514:
        return 4;
      case 2147483515:
        return 5;
      case 2147483516:
        return 6;
      default:
        break;
    }
    for (const auto &app : virtual_apps) {
      for (auto candidate : app.ids) {
        if (candidate != 0 && candidate == id) {
          return app.kind;
        }
      }
      if (uuid.size() == 36 && uuid == virtual_app_uuid(app.kind)) {
        return app.kind;
      }
    }
    return 0;
  }

  std::string virtual_app_uuid(std::uint8_t kind) {
    return std::string {uuid_prefix} + std::to_string(kind);
  }

  remote_session::app_t make_virtual_app(std::uint8_t kind) {
    if (kind < 1 || kind > 6) {
      return {};
    }
    const auto &app = virtual_apps[kind - 1];
    return {app.ids[0], virtual_app_uuid(kind), std::string {app.title}, true};
  }

  std::string_view virtual_app_box_art(std::uint8_t kind) {
    return kind >= 1 && kind <= 6 ? virtual_apps[kind - 1].box_art : std::string_view {};
  }

  bool is_reserved_virtual_app_id(std::int64_t id) {
    return (id >= 2147483501 && id <= 2147483507) || id == 2147483511 || (id >= 2147483514 && id <= 2147483516) ||
           (id >= 2147483601 && id <= 2147483606);
  }

  std::int32_t running_app_alias_id(std::int32_t running_id) {
    const auto r = static_cast<std::int64_t>(running_id);
    std::int64_t c = (static_cast<std::uint32_t>(running_id) & 0x7FFFFFFFu) ^ 1073741824u;
    // At most a few dozen candidates are ever skipped; bounded by the range.
    for (std::int64_t step = 0; step <= 2147483647; ++step) {
      if (c != 0 && c != r && !is_reserved_virtual_app_id(c)) {
        return static_cast<std::int32_t>(c);
      }
      c = c >= 2147483647 ? 1 : c + 1;
    }
    return 1;
  }

}  // namespace nvhttp
