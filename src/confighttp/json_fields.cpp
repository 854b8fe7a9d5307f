// Small JSON helpers of the console's application and configuration handlers.
#include "confighttp/json_fields.h"

#include <filesystem>
#include <stdexcept>

namespace confighttp {

  void coerce_int_field(nlohmann::json &value, const std::string &name, bool &changed) {
    if (!value.is_object()) {
      return;
    }
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) {
      return;
    }
    try {
      const int number = std::stoi(it->get_ref<const std::string &>());
      *it = number;
      changed = true;
    } catch (const std::logic_error &) {
      // No digits or out of range: the text stays as it is.
    }
  }

  void coerce_bool_field(nlohmann::json &value, const std::string &name, bool &changed) {
    if (!value.is_object()) {
      return;
    }
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) {
      return;
    }
    const auto &text = it->get_ref<const std::string &>();
    if (text == "true" || text == "1") {
      *it = true;
      changed = true;
    } else if (text == "false" || text == "0") {
      *it = false;
      changed = true;
    }
  }

  void normalize_adapter_fields(nlohmann::json &value) {
    if (!value.is_object()) {
      return;
    }
    const auto non_empty_string = [&](const char *key) {
      auto it = value.find(key);
      return it != value.end() && it->is_string() && !it->get_ref<const std::string &>().empty();
    };
    if (!non_empty_string("adapter_name") || (value.contains("adapter_pnp_id") && !non_empty_string("adapter_pnp_id"))) {
      value.erase("adapter_pnp_id");
    }
  }

  namespace {

    bool recase_ascii_member(nlohmann::json &value, const char *key, bool upper) {
      auto it = value.find(key);
      if (it == value.end() || !it->is_string()) {
        return false;
      }
      std::string text = it->get<std::string>();
      bool differs = false;
      for (auto &c : text) {
        const char folded = upper ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c)
                                  : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        differs = differs || folded != c;
        c = folded;
      }
      if (differs) {
        *it = text;
      }
      return differs;
    }

  }  // namespace

  bool normalize_lossless_scaling_fields(nlohmann::json &value) {
    if (!value.is_object()) {
      return false;
    }
    bool changed = false;
    coerce_bool_field(value, "performance-mode", changed);
    coerce_int_field(value, "flow-scale", changed);
    coerce_int_field(value, "resolution-scale", changed);
    coerce_int_field(value, "sharpening", changed);
    coerce_bool_field(value, "anime4k-vrs", changed);
    // Only a real change counts: the listing rewrites the file on a change.
    changed = recase_ascii_member(value, "scaling-type", false) || changed;
    changed = recase_ascii_member(value, "anime4k-size", true) || changed;
    return changed;
  }

  std::optional<std::size_t> find_app_index_by_uuid(const nlohmann::json &apps, const std::string &uuid) {
    if (uuid.empty() || !apps.is_array()) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < apps.size(); ++i) {
      const auto &entry = apps[i];
      if (!entry.is_object()) {
        continue;
      }
      auto it = entry.find("uuid");
      if (it != entry.end() && it->is_string() && it->get_ref<const std::string &>() == uuid) {
        return i;
      }
    }
    return std::nullopt;
  }

  std::int64_t file_last_write_time(const std::string &path) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) {
      return 0;
    }
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  }

}  // namespace confighttp
