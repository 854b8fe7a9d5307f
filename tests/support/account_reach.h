// Programs of the build run as another account (the desktop session's
// user, uid 65534): a checkout under a home folder of mode 0700, as Debian
// makes every home folder, is out of that account's reach, so what it must
// run is staged in a folder of this run's own that it can reach.
#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

  // Empty when the account can open `path` (search every folder above it,
  // read the file and, with `execute`, run it); otherwise one line that says
  // why: "uid 65534 cannot reach <path>: the folder <folder> is mode 0700".
  std::string unreachable_by(uid_t uid, gid_t gid, const std::string &path, bool execute = true);

  // `path` itself when the account can reach it, else a copy of it in a
  // folder made for this run under /tmp (mode 0755, removed when the program
  // exits) that it can run and read. Empty with `why` set when neither works.
  std::string reachable_copy(uid_t uid, gid_t gid, const std::string &path, std::string *why = nullptr);

}  // namespace test_support
