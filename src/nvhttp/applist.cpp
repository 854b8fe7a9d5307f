// /applist and /appasset: the applications a client may launch, with the
// virtual remote-session entries, and their box art.
#include "nvhttp/handlers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/virtual_apps.h"
#include "proc/proc.h"
#include "session/remote_ownership.h"
#include "video/video.h"

namespace nvhttp {

  namespace {

    constexpr std::string_view permission_denied_title =
      "Permission denied - enable \"List applications\" for this device in the host's Web UI";
    constexpr std::string_view remote_session_art_version = "remote-session-v6";

    // Writes the reply tree however the handler ends.
    struct reply_guard_t {
      pt::ptree &tree;
      const response_ptr &response;

      ~reply_guard_t() {
        write_xml_reply(tree, response, header_set_e::no_cache);
      }
    };

    // An application id text as a number, digit by digit without
    // validation (wrapping, never undefined); a leading "-" negates.
    std::int32_t id_from_text(std::string_view text) {
      bool negative = !text.empty() && text.front() == '-';
      if (negative) {
        text.remove_prefix(1);
      }
      std::uint32_t value = 0;
      for (char c : text) {
        value = value * 10u + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - 48u);
      }
      if (negative) {
        value = 0u - value;
      }
      return static_cast<std::int32_t>(value);
    }

    // Titles of entries the list makes itself; an ordinary entry with one of
    // them would show twice.
    bool reserved_title(const std::string &title) {
      auto start = title.find_first_not_of(" \t\n\r");
      if (start == std::string::npos) {
        return false;
      }
      std::string rest = title.substr(start);
      std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      return rest == "remote input" || rest == "remote monitor" || rest == "virtual display" || rest == "terminate";
    }

    // The 0-based position in base 2 as zero-width characters, so clients
    // that sort by title keep the host's order.
    std::string ordering_prefix(std::size_t position, std::size_t count) {
      std::size_t bits = 1;
      if (count > 1) {
        bits = 0;
        for (auto n = count - 1; n > 0; n >>= 1) {
          ++bits;
        }
      }
      std::string prefix;
      for (std::size_t bit = bits; bit-- > 0;) {
        prefix += ((position >> bit) & 1) ? "\u200C" : "\u200B";
      }
      return prefix;
    }

    remote_session::app_t virtual_entry(std::uint8_t kind, std::int32_t id, std::string title) {
      auto app = make_virtual_app(kind);
      app.id = id;
      app.title = std::move(title);
      return app;
    }

  }  // namespace

  void applist(response_ptr response, request_ptr request) {
    print_request(*request);
    pt::ptree tree;
    tree.put("root.<xmlattr>.status_code", 200);
    reply_guard_t guard {tree, response};

    const auto record = paired_client_for_request(*request);
    if (record) {
      touch_client_served(record->uuid);
    }
    if (!record || !(record->perm & perm_list_any)) {
      log_permission_denied("ListApp", "List applications", record, false);
      pt::ptree app;
      app.put("IsHdrSupported", 0);
      app.put("AppTitle", std::string {permission_denied_title});
      app.put("UUID", "");
      app.put("IDX", "0");
      app.put("ID", 114514);
      tree.add_child("root.App", app);
      return;
    }

    const std::int32_t running = proc::proc.running();
    const std::int32_t input_only_id = proc::input_only_app_id;
    const std::int32_t terminate_id = proc::terminate_app_id;
    bool input_only_mode = false;
    bool legacy_ordering = false;
    {
      std::shared_lock lock {config::config_lock};
      input_only_mode = config::input.enable_input_only_mode;
      legacy_ordering = config::marrowby.legacy_ordering;
    }
    const bool input_only_filter = input_only_mode && running > 0 && running != input_only_id;

    // The host's records to offer, and the ordinary entries made of them.
    std::vector<proc::ctx_t> selected;
    std::vector<remote_session::app_t> listed;
    for (auto &app : proc::get_apps()) {
      const auto id = id_from_text(app.id);
      const bool keep = input_only_filter ? (id == running || id == input_only_id || id == terminate_id) : id != terminate_id;
      if (!keep) {
        continue;
      }
      if (id != input_only_id && id != terminate_id) {
        listed.push_back({id, app.uuid, app.name, false});
      }
      selected.push_back(std::move(app));
    }

    const auto running_record = proc::find_app_by_id(running);
    const auto snapshot = proc::proc.running_app_snapshot();
    const auto [caller_uuid, caller_name] = request_client_identity(*request, record);
    const auto ownership = remote_ownership_state(caller_uuid);
    const bool real_app_running = running > 0 && running != input_only_id;

    std::vector<remote_session::app_t> filtered;
    for (auto &app : listed) {
      const auto kind = virtual_app_kind(0, app.uuid);
      if (kind == 5 || kind == 6 || reserved_title(app.title)) {
        continue;
      }
      filtered.push_back(std::move(app));
    }

    std::vector<remote_session::app_t> entries;
    auto append_filtered = [&] {
      entries.insert(entries.end(), filtered.begin(), filtered.end());
    };
    if (ownership.kind == remote_kind_monitor) {
      entries = {make_virtual_app(1), make_virtual_app(2)};
    } else if (real_app_running && !caller_uuid.empty() && caller_uuid == snapshot.display_client_id) {
      append_filtered();
      if (ownership.kind != remote_kind_input) {
        entries.push_back(make_virtual_app(6));
      }
      entries.push_back(make_virtual_app(5));
    } else if (real_app_running) {
      const auto running_id = running_record ? id_from_text(running_record->id) : 0;
      remote_session::app_t current {running_app_alias_id(running_id), virtual_app_uuid(7),
                                     "     " + (running_record ? running_record->name : std::string {}), true};
      entries.push_back(std::move(current));
      entries.push_back(virtual_entry(1, 2147483511, "  Resume"));
      entries.push_back(virtual_entry(4, 2147483514, " Terminate"));
      append_filtered();
      if (ownership.kind != remote_kind_input) {
        entries.push_back(virtual_entry(6, 2147483516, "   Remote Input"));
      }
      entries.push_back(virtual_entry(5, 2147483515, "    Remote Monitor"));
    } else {
      append_filtered();
      if (ownership.kind != remote_kind_input) {
        entries.push_back(make_virtual_app(6));
      }
      entries.push_back(make_virtual_app(5));
    }

    if (legacy_ordering && record->enable_legacy_ordering && !entries.empty()) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].title = ordering_prefix(i, entries.size()) + entries[i].title;
      }
    }

    const auto capabilities = video::ensure_encoder_capabilities(true);
    const int hdr = capabilities.hevc_mode == 3 || capabilities.av1_mode == 3 ? 1 : 0;

    for (const auto &entry : entries) {
      const proc::ctx_t *app_record = nullptr;
      for (const auto &candidate : selected) {
        if (candidate.uuid == entry.uuid) {
          app_record = &candidate;
          break;
        }
      }
      std::string art_version;
      if (virtual_app_kind(entry.id, entry.uuid) == 7 && running_record) {
        art_version = running_record->art_version;
      } else if (entry.is_virtual) {
        art_version = app_record ? app_record->art_version : std::string {remote_session_art_version};
      } else if (app_record) {
        art_version = app_record->art_version;
      }
      pt::ptree app;
      app.put("IsHdrSupported", hdr);
      app.put("AppTitle", entry.title);
      app.put("UUID", entry.uuid);
      app.put("IDX", entry.is_virtual ? std::to_string(entry.id) : (app_record ? app_record->idx : std::string {}));
      app.put("ID", entry.id);
      app.put("ArtVersion", art_version);
      tree.add_child("root.App", app);
    }
  }

  void appasset(response_ptr response, request_ptr request) {
    print_request(*request);
    const auto record = paired_client_for_request(*request);
    if (!record || !(record->perm & perm_list_any)) {
      log_permission_denied("Get AppAsset", "List applications", record, false);
      response->write(401, std::string_view {});
      response->close_connection_after_response(true);
      return;
    }

    std::string image_path;
    try {
      const auto args = request->parse_query_string();
      const auto app_id_text = query_param(args, "appid", "0");
      const auto app_uuid = query_param(args, "appuuid", "");
      const std::int32_t running = proc::proc.running();
      const std::int32_t id = id_from_text(app_id_text);
      auto kind = virtual_app_kind(id, app_uuid);
      if (kind == 0 && running > 0 && id == running_app_alias_id(running)) {
        kind = 7;
      }

      std::optional<proc::ctx_t> app;
      {
        std::lock_guard lock {proc::proc_mutex};
        app = proc::find_app(app_id_text, app_uuid);
      }
      if (app) {
        image_path = proc::resolve_app_image(app->image_path);
      } else if (kind >= 1 && kind <= 6) {
        image_path = (std::filesystem::path {proc::shared_data_dir()} / "remote-session" / virtual_app_box_art(kind)).string();
      } else if (kind == 7) {
        if (auto running_app = proc::find_app_by_id(running)) {
          image_path = proc::resolve_app_image(running_app->image_path);
        }
      } else {
        std::optional<proc::ctx_t> by_number;
        {
          std::lock_guard lock {proc::proc_mutex};
          by_number = proc::find_app(std::to_string(id), {});
        }
        image_path = proc::resolve_app_image(by_number ? by_number->image_path : std::string {});
      }
    } catch (const std::exception &e) {
      QM_LOG(error) << "appasset: " << e.what();
      response->write(500, std::string_view {});
      response->close_connection_after_response(true);
      return;
    }

    auto image = proc::load_png_file(image_path);
    if (!image) {
      image = proc::load_png_file(proc::shared_data_dir() + "/box.png");
    }
    response->write(200, image ? std::string_view {*image} : std::string_view {}, {{"Content-Type", "image/png"}});
    response->close_connection_after_response(true);
  }

}  // namespace nvhttp
