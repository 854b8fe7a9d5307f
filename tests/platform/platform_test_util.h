// Helpers shared by the platform tests: private folders, capability shaping
// and read-back from /proc.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/capability.h>

#include "support/process.h"

namespace platform_test {

  namespace fs = std::filesystem;

  class temp_dir_t {
  public:
    explicit temp_dir_t(const std::string &tag): path {test_support::make_temp_dir(tag)} {}
    ~temp_dir_t() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    temp_dir_t(const temp_dir_t &) = delete;
    temp_dir_t &operator=(const temp_dir_t &) = delete;
    const fs::path path;
  };

  inline void write_file(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream out {path, std::ios::binary};
    out << text;
  }

  // A hexadecimal capability line (CapEff, CapPrm, ...) of the calling
  // thread's /proc status.
  inline std::optional<std::uint64_t> status_caps(const std::string &key) {
    std::ifstream in {"/proc/thread-self/status"};
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(key + ":", 0) == 0) {
        return std::stoull(line.substr(key.size() + 1), nullptr, 16);
      }
    }
    return std::nullopt;
  }

  // Replaces the calling thread's capability sets (libcap text form, "" for
  // none); only a process holding the capabilities can do so.
  inline bool set_caps(const char *text) {
    cap_t caps = *text ? cap_from_text(text) : cap_init();
    if (!caps) {
      return false;
    }
    const bool ok = cap_set_proc(caps) == 0;
    cap_free(caps);
    return ok;
  }

  // True when this process may hand itself any capability state the tests use.
  inline bool can_shape_capabilities() {
    cap_t caps = cap_get_proc();
    if (!caps) {
      return false;
    }
    bool all = true;
    for (cap_value_t c : {CAP_SETPCAP, CAP_SYS_ADMIN, CAP_SYS_NICE}) {
      cap_flag_value_t v = CAP_CLEAR;
      cap_get_flag(caps, c, CAP_PERMITTED, &v);
      all = all && v == CAP_SET;
    }
    cap_free(caps);
    return all;
  }

  constexpr std::uint64_t cap_bit(int cap) {
    return std::uint64_t {1} << cap;
  }

}  // namespace platform_test
