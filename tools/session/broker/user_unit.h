// Application commands as transient user units of the desktop user, each
// under the application supervisor; a request's status is reported only
// once its unit has finished and is gone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "session_snapshot.h"

namespace session_broker {

  inline constexpr char systemd_run_path[] = "/usr/bin/systemd-run";
  inline constexpr char systemctl_path[] = "/usr/bin/systemctl";
  inline constexpr char supervisor_path[] = "/usr/libexec/kestrabel/quillmere-app-supervisor";
  // What systemd-run answered about "--expand-environment=no", beside the
  // socket in the root-owned run-time folder.
  inline constexpr char expansion_probe_path[] = "/run/quillmere/systemd-run.probe";

  // Runs argv in a transient user unit and returns the request's status.
  // Runs in the worker, already the desktop user. `expansion_off`: this
  // systemd-run takes "--expand-environment=no".
  int broker_run_app_unit(const broker_session &snapshot, const std::string &workdir,
                          const std::vector<std::string> &argv, bool hdr, const std::vector<std::string> &env,
                          bool expansion_off);

  // Whether systemd-run takes "--expand-environment=no". Asking it costs a
  // program start, so the answer is kept in `probe_path`, keyed by the
  // identity of systemd-run's file (device, inode, size, modification and
  // change times): an upgraded or replaced program is asked again. The
  // record is used only from a root-owned folder that no one else can
  // write, and written only by root (the worker before it becomes the
  // desktop user).
  bool broker_expansion_can_be_disabled(const char *probe_path = expansion_probe_path);

  // Asks the user's manager to stop the unit and waits until it is gone.
  bool broker_stop_unit(const std::string &name);

  // One check whether the unit is gone.
  bool broker_unit_is_clean(const std::string &name);

  // Runs systemctl with `args` (without argument 0): its exit status (128 +
  // signal when killed), -1 when it cannot run or its output does not fit
  // in `limit` bytes, -2 when it did not finish within 250 ms.
  int broker_run_systemctl(const std::vector<std::string> &args, std::string *output = nullptr,
                           std::size_t limit = 4095);

  // "quillmere-app-<digits>-<digits>[-<digits>].service"
  bool broker_valid_unit_name(const std::string &name);

  // The mount point of the cgroup v2 hierarchy's root, from mountinfo text;
  // empty when there is none.
  std::string cgroup2_mount_point(const std::string &mountinfo);

  // Where systemd-run cannot be told not to expand, each "$" becomes "$$" so
  // the command reaches the program unchanged.
  std::string escape_for_expansion(const std::string &text);

}  // namespace session_broker
