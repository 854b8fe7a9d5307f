// The application list of the manager: copies, lookups and refresh.
#include "proc/proc.h"
#include "proc/detail/text.h"

#include <algorithm>
#include <cctype>

namespace proc {

  namespace {

  }  // namespace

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
      proc.terminate(false, false, false);
    }
    auto list = parse();

    proc.running();
    std::lock_guard lock {proc_mutex};
    if (proc.running_app_id <= 0) {
      proc.env = std::move(list.env);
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

}  // namespace proc
