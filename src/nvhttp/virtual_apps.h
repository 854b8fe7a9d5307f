// The virtual applications a client lists next to the real ones: their
// launch means a remote-session action (Resume, Disconnect Monitor,
// Disconnect Input, Terminate, Remote Monitor, Remote Input) or stands for an
// application another client runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace remote_session {

  // One entry of the application list.
  struct app_t {
    std::int32_t id = 0;
    std::string uuid;
    std::string title;
    bool is_virtual = false;
  };

}  // namespace remote_session

namespace nvhttp {

  // 0 ordinary; 1 Resume, 2 Disconnect Monitor, 3 Disconnect Input,
  // 4 Terminate, 5 Remote Monitor, 6 Remote Input, 7 the running application.
  std::uint8_t virtual_app_kind(std::int32_t id, std::string_view uuid);

  std::string virtual_app_uuid(std::uint8_t kind);

  // Kinds 1 to 6; any other kind gives an empty, non-virtual entry.
  remote_session::app_t make_virtual_app(std::uint8_t kind);

  // The box art file of kinds 1 to 6 (in the "remote-session" folder); empty
  // for the others.
  std::string_view virtual_app_box_art(std::uint8_t kind);

  // The id under which the list shows another client's running application.
  std::int32_t running_app_alias_id(std::int32_t running_id);

  // Whether the id is one of the virtual applications' reserved ids.
  bool is_reserved_virtual_app_id(std::int64_t id);

}  // namespace nvhttp
