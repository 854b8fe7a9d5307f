// Opening a web address with the desktop's opener. The address is handed to
// xdg-open as its one argument (no command-line splitting), and only http and
// https addresses are handed over at all: anything else could name a local
// file, a program or an option of the opener.
#include "platform/linux/services.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include "foundation/logging.h"

namespace platf {

  namespace {
    // Longest address handed over; far above any link the program builds.
    constexpr std::size_t max_url_length = 8192;

    bool starts_with_ignoring_case(const std::string &text, std::string_view prefix) {
      if (text.size() < prefix.size()) {
        return false;
      }
      for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
          return false;
        }
      }
      return true;
    }

    // An http(s) address with a host part and no blank or control byte.
    bool acceptable_url(const std::string &url) {
      if (url.size() > max_url_length) {
        return false;
      }
      std::size_t rest;
      if (starts_with_ignoring_case(url, "https://")) {
        rest = 8;
      } else if (starts_with_ignoring_case(url, "http://")) {
        rest = 7;
      } else {
        return false;
      }
      if (url.size() == rest) {
        return false;
      }
      for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
          return false;
        }
      }
      return true;
    }

    // The address as it may appear in the log: control bytes and blanks
    // shown as '?', and cut short.
    std::string printable(const std::string &url) {
      std::string out = url.substr(0, 256);
      for (auto &c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          c = '?';
        }
      }
      return out;
    }

    class spawn_actions_t {
    public:
      spawn_actions_t() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
      ~spawn_actions_t() {
        if (ok_) {
          posix_spawn_file_actions_destroy(&actions_);
        }
      }
      spawn_actions_t(const spawn_actions_t &) = delete;
      spawn_actions_t &operator=(const spawn_actions_t &) = delete;

      // 0 or the error number of the first step that failed.
      int prepare(const std::string &working_dir) {
        if (!ok_) {
          return ENOMEM;
        }
        if (int r = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
          return r;
        }
        if (int r = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) {
          return r;
        }
        if (int r = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) {
          return r;
        }
        if (int r = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) {
          return r;
        }
        return posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str());
      }

      posix_spawn_file_actions_t *get() { return &actions_; }

    private:
      posix_spawn_file_actions_t actions_ {};
      bool ok_ = false;
    };
  }  // namespace

  void open_url(const std::string &url) {
    if (!acceptable_url(url)) {
      QM_LOG(warning) << "Couldn't open url [" << printable(url) << "]: only http and https addresses are opened";
      return;
    }

    auto home = services::process_environment()->get("HOME");
    if (!home || home->empty()) {
      QM_LOG(warning) << "Couldn't open url [" << url << "]: HOME is not set";
      return;
    }

    auto env = build_environment_block(boost_process_shim::environment_snapshot());
    spawn_actions_t actions;
    int err = actions.prepare(*home);
    if (err == 0) {
      std::string program = "xdg-open";
      std::string argument = url;
      char *argv[] {program.data(), argument.data(), nullptr};
      pid_t pid = -1;
      // The opener is let go: it hands the address to the browser and ends.
      err = posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv, env.envp());
    }

    if (err != 0) {
      QM_LOG(warning) << "Couldn't open url [" << url << "]: System: " << std::strerror(err);
      return;
    }
    QM_LOG(info) << "Opened url [" << url << "]";
  }

}  // namespace platf
