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

#include "support/skip.h"

namespace test_support {

  // Why a library could not be hidden: each kind is reported its own way.
  enum class hide_failure_e {
    none,
    no_namespace,  // the machine gives no private mount namespace: a skip
    not_installed,  // the library's package is missing: a skip, a failure in CI
    test_fault,  // the test program loaded it already: a failure
  };

  struct hide_result_t {
    hide_failure_e failure = hide_failure_e::none;
    std::string why;
  };

  // Makes dlopen fail for a system library: in a private mount namespace of
  // the calling thread, its file is covered with /dev/null. Call it before
  // any other thread starts.
  inline hide_result_t hide_library(const std::string &soname) {
    if (void *loaded = dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      dlclose(loaded);
      return {hide_failure_e::test_fault, "the test program already has it loaded"};
    }
    if (unshare(CLONE_NEWNS) != 0) {
      return {hide_failure_e::no_namespace, std::string {"unshare: "} + std::strerror(errno)};
    }
    // Nothing mounted here may reach the machine's own namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return {hide_failure_e::no_namespace, std::string {"making mounts private: "} + std::strerror(errno)};
    }
    for (const char *dir : {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
      std::error_code ec;
      const auto file = std::filesystem::canonical(std::filesystem::path {dir} / soname, ec);
      if (ec) {
        continue;
      }
      if (mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return {hide_failure_e::no_namespace, "covering " + file.string() + ": " + std::strerror(errno)};
      }
      return {};
    }
    return {hide_failure_e::not_installed, soname + " is not installed"};
  }

}  // namespace test_support

// In a test body: hides `soname` (hide_library), or ends the test
// with the outcome its failure calls for.
#define QM_HIDE_LIBRARY(soname) \
  do { \
    const auto qm_hidden_ = ::test_support::hide_library(soname); \
    switch (qm_hidden_.failure) { \
      case ::test_support::hide_failure_e::none: \
        break; \
      case ::test_support::hide_failure_e::no_namespace: \
        QM_SKIP_MACHINE() << "cannot hide " << (soname) << ": " << qm_hidden_.why; \
      case ::test_support::hide_failure_e::not_installed: \
        QM_SKIP_MISSING() << "cannot hide " << (soname) << ": " << qm_hidden_.why; \
      case ::test_support::hide_failure_e::test_fault: \
        FAIL() << "cannot hide " << (soname) << ": " << qm_hidden_.why; \
    } \
  } while (0)
