// Preloaded into the host by a test: stands in front of the C library's
// environment writers and says on standard error each write (a call that
// changes the environment) made while the process runs more than one thread. glibc's setenv may move the variable
// array and free the old one under a getenv walking it on another thread.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

  int thread_count() {
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks) {
      return -1;
    }
    int count = 0;
    while (const dirent *entry = ::readdir(tasks)) {
      count += entry->d_name[0] != '.';
    }
    ::closedir(tasks);
    return count;
  }

  bool armed = false;

  void check(const char *call, const char *name) {
    if (!armed) {
      return;
    }
    const int threads = thread_count();
    if (threads == 1) {
      return;
    }
    char line[512];
    // A putenv text carries its value: only the name is said.
    const int name_length = name ? static_cast<int>(std::strcspn(name, "=")) : 0;
    const int length = std::snprintf(line, sizeof line, "environment written while %d threads run: %s(%.*s)\n", threads, call, name_length, name ? name : "");
    if (length > 0) {
      const auto size = static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : sizeof line - 1;
      [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line, size);
    }
  }

  template<class F>
  F next(const char *symbol) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, symbol));
  }

  using setenv_t = int (*)(const char *, const char *, int);
  using unsetenv_t = int (*)(const char *);
  using putenv_t = int (*)(char *);
  using clearenv_t = int (*)();

  // Only the program named by QM_ENVIRONMENT_WATCH_PROGRAM is watched; the
  // launchers before it (setpriv, env) pass the preload on, and the
  // program's own children do not get it.
  [[gnu::constructor]] void arm() {
    const char *program = std::getenv("QM_ENVIRONMENT_WATCH_PROGRAM");
    char self[4096];
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (!program || length <= 0) {
      return;
    }
    self[length] = '\0';
    char wanted[4096];
    if (!::realpath(program, wanted) || std::strcmp(self, wanted) != 0) {
      return;
    }
    next<unsetenv_t>("unsetenv")("LD_PRELOAD");
    armed = true;
  }

}  // namespace

extern "C" {

  int setenv(const char *name, const char *value, int overwrite) {
    if (!name || overwrite || !std::getenv(name)) {
      check("setenv", name);
    }
    static const auto real = next<setenv_t>("setenv");
    return real(name, value, overwrite);
  }

  int unsetenv(const char *name) {
    if (std::getenv(name)) {
      check("unsetenv", name);
    }
    static const auto real = next<unsetenv_t>("unsetenv");
    return real(name);
  }

  int putenv(char *text) {
    check("putenv", text);
    static const auto real = next<putenv_t>("putenv");
    return real(text);
  }

  int clearenv() {
    check("clearenv", nullptr);
    static const auto real = next<clearenv_t>("clearenv");
    return real();
  }
}
