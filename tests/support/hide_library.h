// Hides a system library from dlopen in a child test process, to check
// that the program handles the library's absence.
#pragma once

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace test_support {

  // Makes dlopen fail for a system library: in a private mount namespace of
  // the calling thread, its file is covered with /dev/null. Call it before
  // any other thread starts. Empty on success, else why it could not be done.
  inline std::string hide_library(const std::string &soname) {
    if (void *loaded = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      dlclose(loaded);
      return "the test program already has it loaded";
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string {"unshare: "} + std::strerror(errno);
    }
    // Nothing mounted here may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string {"making mounts private: "} + std::strerror(errno);
    }
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
      std::error_code ec;
      const auto file = std::filesystem::canonical(std::filesystem::path {dir} / soname, ec);
      if (ec) {
        continue;
      }
      if (mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "covering " + file.string() + ": " + std::strerror(errno);
      }
      return {};
    }
    return soname + " is not installed";
  }

}  // namespace test_support
