// The application list of the manager: copies, lookups and refresh.
#include "proc/proc.h"
#include "proc/detail/text.h"

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <ostream>
#include <streambuf>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"

namespace proc {

  namespace {

    // Keeps up to `cap` bytes and counts the rest, so the size of a text
    // too large to hold is still known.
    class capped_text_buf_t: public std::streambuf {
    public:
      explicit capped_text_buf_t(std::size_t cap): cap_ {cap} {}

      std::string text;
      std::size_t total = 0;

    protected:
      std::streamsize xsputn(const char *s, std::streamsize n) override {
        const auto count = static_cast<std::size_t>(n);
        if (total + count <= cap_) {
          text.append(s, count);
        } else {
          text.clear();
          text.shrink_to_fit();
        }
        total += count;
        return n;
      }

      int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
          const char ch = traits_type::to_char_type(c);
          xsputn(&ch, 1);
        }
        return traits_type::not_eof(c);
      }

    private:
      std::size_t cap_;
    };

  }  // namespace

  std::optional<std::string> app_list_text(const nlohmann::json &document) {
    capped_text_buf_t buffer {max_apps_file_bytes};
    {
      std::ostream out {&buffer};
      out << std::setw(4) << document;
    }
    if (buffer.total > max_apps_file_bytes) {
      QM_LOG(error) << "The application list would take " << buffer.total << " bytes, above the limit of " << max_apps_file_bytes
                    << "; it is not written";
      return std::nullopt;
    }
    return std::move(buffer.text);
  }

  std::vector<ctx_t> get_apps() {
    std::lock_guard lock {proc_mutex};
    return proc.apps;
  }

  std::optional<ctx_t> find_app(const std::string &id, const std::string &uuid) {
    const auto &apps = proc.apps;
    const auto identities = catalog::identities_of(apps);
    auto pick = [&](std::size_t at) {
      return std::optional<ctx_t> {apps[at]};
    };
    if (!uuid.empty()) {
      for (std::size_t i = 0; i < identities.size(); ++i) {
        if (identities[i].uuid == uuid) {
          return pick(i);
        }
      }
    }
    auto wanted = detail::trim_space(id);
    if (wanted.empty() || wanted == "0") {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < identities.size(); ++i) {
      if (identities[i].id == wanted) {
        return pick(i);
      }
    }
    std::optional<std::size_t> holder;
    for (std::size_t i = 0; i < identities.size(); ++i) {
      const auto &aliases = identities[i].id_aliases;
      if (std::find(aliases.begin(), aliases.end(), wanted) != aliases.end()) {
        if (holder) {
          return std::nullopt;  // ambiguous
        }
        holder = i;
      }
    }
    return holder ? pick(*holder) : std::nullopt;
  }

  std::optional<ctx_t> find_app_by_uuid(const std::string &id, const std::string &uuid) {
    std::lock_guard lock {proc_mutex};
    return find_app(id, uuid);
  }

  std::optional<ctx_t> find_app_by_id(std::int32_t id) {
    if (id <= 0) {
      return std::nullopt;
    }
    std::lock_guard lock {proc_mutex};
    return find_app(std::to_string(id), {});
  }

  void refresh(bool end_running) {
    if (end_running) {
      proc.terminate(false, false, false, false);
    }
    // Read and installed under the list's lock: a reload from an
    // application's end must not install a list older than a save made
    // meanwhile (the saves hold this lock from their write to their reload).
    std::lock_guard file_lock {apps_file_mutex};
    auto list = parse();

    proc.running();
    std::lock_guard lock {proc_mutex};
    if (proc.running_app_id <= 0) {
      proc.env = std::move(list.env);
      proc.launch_env_keys.clear();
    } else if (!proc.running_app.uuid.empty()) {
      // The running entry may have a new id in the new list.
      for (const auto &app : list.apps) {
        if (app.uuid == proc.running_app.uuid) {
          proc.running_app_id = detail::id_number(app.id);
          break;
        }
      }
    }
    proc.apps = std::move(list.apps);
  }

  bool user_ordered(const nlohmann::json &document) {
    if (!document.is_object()) {
      return false;
    }
    const auto it = document.find(user_order_key);
    return it != document.end() && it->is_boolean() && it->get<bool>();
  }

  void place_app_entry(nlohmann::json &document, const std::string &uuid, int index) {
    if (uuid.empty() || index < 0 || !document.is_object() || !document.contains("apps") || !document["apps"].is_array()) {
      return;
    }
    auto &entries = document["apps"];
    const auto at = std::find_if(entries.begin(), entries.end(), [&](const nlohmann::json &entry) {
      return entry.is_object() && entry.contains("uuid") && entry["uuid"].is_string() && entry["uuid"].get_ref<const std::string &>() == uuid;
    });
    if (at == entries.end() || static_cast<std::size_t>(index) >= entries.size()) {
      return;
    }
    const auto from = at - entries.begin();
    auto entry = std::move(*at);
    entries.erase(entries.begin() + from);
    entries.insert(entries.begin() + index, std::move(entry));
    document[user_order_key] = true;
  }

  bool refresh_client_apps_cache(nlohmann::json &document) {
    std::lock_guard file_lock {apps_file_mutex};
    try {
      // An order the user set is kept; only a list nobody ordered is sorted.
      if (!user_ordered(document) && document.is_object() && document.contains("apps") && document["apps"].is_array()) {
        auto &entries = document["apps"];
        try {
          // Entries without a string name compare as neither less nor greater
          // than any other; a comparator that says so breaks std::sort's
          // ordering rule, so they go last, in their order.
          const auto named = [](const nlohmann::json &entry) {
            return entry.is_object() && entry.contains("name") && entry["name"].is_string();
          };
          const auto middle = std::stable_partition(entries.begin(), entries.end(), named);
          std::sort(entries.begin(), middle, [](const nlohmann::json &a, const nlohmann::json &b) {
            return a["name"].get_ref<const std::string &>() < b["name"].get_ref<const std::string &>();
          });
        } catch (...) {
          // The entries stay as the sort left them.
        }
      }
      std::string path;
      {
        std::shared_lock config_read {config::config_lock};
        path = config::stream.file_apps;
      }
      // A failed write is reported: the caller must not take the list on
      // disk for the one it sent.
      const auto text = app_list_text(document);
      const bool written = text && file_handler::write_file_atomic(path, *text) == 0;
      refresh(false);
      return written;
    } catch (const std::exception &e) {
      QM_LOG(warning) << "refresh_client_apps_cache: failed: " << e.what();
    } catch (...) {
      QM_LOG(warning) << "refresh_client_apps_cache: failed (unknown)";
    }
    return false;
  }

}  // namespace proc
