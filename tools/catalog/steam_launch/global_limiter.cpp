// The global frame-limiter hand-off: every place Proton may live for this
// user, handed with the policy values to the outside helper.
#include "steam_launch.h"

#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <set>

#include "platform/linux/catalog/steam_library.h"

namespace steam_launch {

  int run_global_limiter(const std::vector<std::string> &values, const platf::steam::direct_launch_options_t &) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !desktop_environment()) {
      return status_refused;
    }
    metadata_limits_t limits;
    limit_metadata_parsing(limits);
    if (!limits.active) {
      return status_refused;
    }
    std::set<std::string> locations;
    try {
      const auto roots = platf::steam::candidate_roots();
      for (const auto &root : roots) {
        locations.insert(root.native());
      }
      if (!roots.empty()) {
        for (const auto &game : platf::steam::scan_installed_games(roots)) {
          if (!game.library_path.empty()) {
            locations.insert(game.library_path.native());
          }
          if (!game.compat_tool_dir.empty()) {
            locations.insert(game.compat_tool_dir.native());
          }
        }
      }
    } catch (...) {
      restore_metadata_limits(limits);
      report(LOG_ERR, "could not discover Proton installations for global limiting");
      return status_failed;
    }
    restore_metadata_limits(limits);

    // PROVIDER LIMIT_MILLIHZ PRESET GRAPH METHOD, then COLOR_MODE and the
    // two compatibility flags; SMOOTH and QUEUE stay behind.
    std::vector<std::string> args {python_program, "-I", global_limiter_script};
    for (const std::size_t at : {1, 2, 3, 4, 5, 8, 9, 10}) {
      args.push_back(values.at(at));
    }
    args.insert(args.end(), locations.begin(), locations.end());
    std::vector<char *> argv;
    for (auto &arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(python_program, argv.data());
    report(LOG_ERR, "could not execute the global Proton limiter helper");
    return status_refused;
  }

}  // namespace steam_launch
