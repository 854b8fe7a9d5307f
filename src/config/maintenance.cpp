// Maintenance words: the fixed texts, the argument vectors of the outside
// programs, and their execution.
#include "config/maintenance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace cmdline {

  const std::string_view maintenance_help {
    "Linux maintenance (native packages):\n"
    "  quillmere paths                    Show settings and program locations\n"
    "  quillmere status                   Show machine service status\n"
    "  sudo quillmere logs                 Show recent service logs\n"
    "  sudo quillmere configure USER       Select the desktop owner and migrate settings\n"
    "  sudo quillmere migrate              Prepare existing settings after an upgrade\n"
    "  sudo quillmere authorize-commands   Approve commands in the application list\n"
    "  sudo quillmere driver install       Install/update the virtual-display driver\n"
    "  sudo quillmere driver status        Show virtual-display driver status\n"
    "  sudo quillmere reset                Erase settings and pairings; ends active streams\n"};

  const std::string_view locations_text {
    "Native Linux package locations:\n"
    "  Settings, credentials, pairings, apps: /var/lib/quillmere\n"
    "  Configuration file: /var/lib/quillmere/quillmere.conf\n"
    "  Administrator policy: /etc/quillmere\n"
    "  Temporary session data: /run/quillmere\n"
    "  Programs: /usr/bin/quillmere, /usr/libexec/kestrabel\n"
    "  Assets: /usr/share/quillmere\n"
    "  Logs: sudo quillmere logs\n"
    "  Legacy user settings (imported once): ~/.config/quillmere"};

  namespace {
    constexpr const char *machine_host_program = "/usr/libexec/kestrabel/quillmere-machine-host";
    constexpr const char *drm_install_program = "/usr/libexec/kestrabel/kestrabel-drm-install";

    using argv_t = std::vector<const char *>;

    bool is(const char *arg, std::string_view word) {
      return arg != nullptr && word == arg;
    }

    void write_all(int fd, std::string_view text) {
      while (!text.empty()) {
        auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }  // namespace

  std::optional<argv_t> maintenance_argv(int argc, char *argv[]) {
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
      return std::nullopt;
    }
    const char *word = argv[1];
    // Words without a further argument: the vector when argc fits, else the
    // empty vector that marks a malformed word.
    auto fixed = [argc](argv_t vec) -> argv_t {
      return argc == 2 ? std::move(vec) : argv_t {};
    };

    if (is(word, "paths") || is(word, "maintenance-help")) {
      return argv_t {};
    }
    if (is(word, "configure")) {
      if (argc != 3 || argv[2] == nullptr || argv[2][0] == '\0' || argv[2][0] == '-') {
        return argv_t {};
      }
      return argv_t {machine_host_program, "configure", argv[2]};
    }
    if (is(word, "migrate")) {
      return fixed({machine_host_program, "configure-auto"});
    }
    if (is(word, "authorize-commands")) {
      return fixed({machine_host_program, "authorize-commands"});
    }
    if (is(word, "reset")) {
      return fixed({machine_host_program, "reset"});
    }
    if (is(word, "driver")) {
      if (argc != 3 || !(is(argv[2], "install") || is(argv[2], "status"))) {
        return argv_t {};
      }
      return argv_t {drm_install_program, argv[2]};
    }
    if (is(word, "status")) {
      return fixed({"/usr/bin/systemctl", "--no-pager", "--full", "status", "quillmere-session-controller.service",
                    "quillmere-session-exec.socket", "quillmere.service"});
    }
    if (is(word, "logs")) {
      return fixed({"/usr/bin/journalctl", "--no-pager", "-n", "200", "-u", "quillmere-session-controller.service", "-u",
                    "quillmere-session-exec@.service", "-u", "quillmere.service"});
    }
    return std::nullopt;
  }

  std::optional<int> answer_maintenance_word(int argc, char *argv[]) {
    auto vec = maintenance_argv(argc, argv);
    if (!vec) {
      return std::nullopt;
    }
    if (argc == 2 && is(argv[1], "paths")) {
      write_all(STDOUT_FILENO, locations_text);
      write_all(STDOUT_FILENO, "\n");
      return 0;
    }
    if (argc == 2 && is(argv[1], "maintenance-help")) {
      write_all(STDOUT_FILENO, maintenance_help);
      return 0;
    }
    if (vec->empty()) {
      write_all(STDERR_FILENO, maintenance_help);
      return 2;
    }

    vec->push_back(nullptr);
    // execv's prototype predates const; it does not write to the strings.
    ::execv(vec->front(), const_cast<char *const *>(vec->data()));
    int err = errno;
    std::fprintf(stderr, "Quillmere: cannot execute %s: %s\n", vec->front(), std::strerror(err));
    return 1;
  }

}  // namespace cmdline
