// quillmere-profile-import USER DESTINATION: copies the desktop user's host
// profile (.config/quillmere, else .config/marrowby) into a root-owned
// staging folder. Root only checks and opens the two folders; the copy runs
// as the user, confined beneath the home folder, without links, special
// files or other file systems, within size, depth, count and time limits,
// and keeps a free-space reserve on the destination.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/sanitizer_options.h"

namespace {

  constexpr std::uint64_t mib = 1024 * 1024;
  constexpr std::uint64_t reserve = 512 * mib;
  constexpr std::uint64_t max_budget = 512 * mib;
  constexpr std::uint64_t max_file = 64 * mib;
  constexpr std::uint64_t entry_charge = 4096;
  constexpr std::uint64_t max_entries = 16384;
  constexpr int max_depth = 32;
  constexpr std::int64_t time_limit_ms = 60000;
  constexpr std::size_t chunk = 64 * 1024;

  struct budget_t {
    std::uint64_t bytes = 0;
    std::uint64_t used = 0;
    std::uint64_t entries = 0;
    std::int64_t deadline = 0;
    dev_t device = 0;
    int destination = -1;
  };

  [[noreturn]] void fail(const char *what, int status = 1) {
    const int error = errno;
    if (error) {
      std::fprintf(stderr, "quillmere-profile-import: %s: %s\n", what, std::strerror(error));
    } else {
      std::fprintf(stderr, "quillmere-profile-import: %s\n", what);
    }
    std::exit(status);
  }

  [[noreturn]] void fail_with(const char *what, int error, int status = 1) {
    errno = error;
    fail(what, status);
  }

  std::int64_t monotonic_ms() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  int confined_open(int dir, const char *path, std::uint64_t flags) {
    open_how how {};
    how.flags = flags | O_CLOEXEC;  // RESOLVE_NO_SYMLINKS refuses a final link too (ELOOP)
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    long fd;
    while ((fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how)) < 0 && errno == EINTR) {
    }
    return static_cast<int>(fd);
  }

  bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // The destination's free space for unprivileged users; false with errno.
  bool free_space(int fd, std::uint64_t &out) {
    struct statvfs fs {};
    if (::fstatvfs(fd, &fs) != 0) {
      return false;
    }
    const std::uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const std::uint64_t blocks = fs.f_bavail;
    if (unit == 0 || (blocks != 0 && unit > UINT64_MAX / blocks)) {
      errno = EOVERFLOW;
      return false;
    }
    out = unit * blocks;
    return true;
  }

  // What may still be written now: free space above the reserve, capped.
  bool spendable(int fd, std::uint64_t &out) {
    std::uint64_t free = 0;
    if (!free_space(fd, free)) {
      return false;
    }
    out = free > reserve ? free - reserve : 0;
    if (out > max_budget) {
      out = max_budget;
    }
    return true;
  }

  bool charge(budget_t &budget, std::uint64_t bytes) {
    if (bytes > budget.bytes - budget.used) {
      errno = ENOSPC;
      return false;
    }
    budget.used += bytes;
    return true;
  }

  bool write_all(int fd, const char *data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  bool copy_file_into(budget_t &budget, int source_dir, int dest_dir, const char *name) {
    const int in = confined_open(source_dir, name, O_RDONLY | O_NONBLOCK);
    if (in < 0) {
      return false;
    }
    struct stat before {};
    if (::fstat(in, &before) != 0) {
      ::close(in);
      return false;
    }
    if (!S_ISREG(before.st_mode) || before.st_dev != budget.device ||
        static_cast<std::uint64_t>(before.st_size) > max_file ||
        static_cast<std::uint64_t>(before.st_size) > budget.bytes - budget.used) {
      ::close(in);
      errno = EPERM;
      return false;
    }
    const int out = ::openat(dest_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      return false;
    }
    auto abandon = [&](int error) {
      ::close(in);
      ::close(out);
      ::unlinkat(dest_dir, name, 0);
      errno = error;
      return false;
    };
    std::vector<char> buffer(chunk);
    std::uint64_t copied = 0;
    while (true) {
      if (monotonic_ms() > budget.deadline) {
        return abandon(ETIMEDOUT);
      }
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return abandon(errno);
      }
      if (n == 0) {
        break;
      }
      copied += static_cast<std::uint64_t>(n);
      if (copied > max_file) {
        return abandon(EFBIG);
      }
      std::uint64_t room = 0;
      if (!charge(budget, static_cast<std::uint64_t>(n))) {
        return abandon(ENOSPC);
      }
      if (!spendable(dest_dir, room)) {
        return abandon(errno);
      }
      if (room < static_cast<std::uint64_t>(n)) {
        return abandon(ENOSPC);
      }
      if (!write_all(out, buffer.data(), static_cast<std::size_t>(n))) {
        return abandon(errno);
      }
    }
    struct stat after {};
    if (::fstat(in, &after) != 0) {
      return abandon(errno);
    }
    if (copied != static_cast<std::uint64_t>(before.st_size) || !same_object(before, after)) {
      return abandon(ESTALE);
    }
    if (::fsync(out) != 0) {
      return abandon(errno);
    }
    ::close(in);
    if (::close(out) != 0) {
      const int error = errno;
      ::unlinkat(dest_dir, name, 0);
      errno = error;
      return false;
    }
    return true;
  }

  bool copy_folder(budget_t &budget, int source, int dest, int depth) {
    struct stat before {};
    if (::fstat(source, &before) != 0) {
      return false;
    }
    if (!S_ISDIR(before.st_mode) || before.st_dev != budget.device) {
      errno = EPERM;
      return false;
    }
    const int listing = ::dup(source);
    if (listing < 0) {
      return false;
    }
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
      ::close(listing);
      return false;
    }
    bool ok = true;
    while (ok) {
      errno = 0;
      const dirent *entry = ::readdir(dir);
      if (!entry) {
        ok = errno == 0;
        break;
      }
      const char *name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        continue;
      }
      if (!*name || std::strchr(name, '/')) {
        errno = EINVAL;
        ok = false;
        break;
      }
      if (++budget.entries > max_entries || monotonic_ms() > budget.deadline) {
        errno = E2BIG;
        ok = false;
        break;
      }
      if (!charge(budget, entry_charge)) {
        ok = false;
        break;
      }
      const int child = confined_open(source, name, O_RDONLY | O_DIRECTORY);
      if (child >= 0) {
        if (depth >= max_depth) {
          ::close(child);
          errno = ELOOP;
          ok = false;
          break;
        }
        if (::mkdirat(dest, name, 0700) != 0) {
          ::close(child);
          ok = false;
          break;
        }
        const int made = ::openat(dest, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = made >= 0 && copy_folder(budget, child, made, depth + 1);
        const int error = errno;
        if (made >= 0) {
          ::close(made);
        }
        ::close(child);
        if (!ok) {
          ::unlinkat(dest, name, AT_REMOVEDIR);
          errno = error;
        }
        continue;
      }
      if (errno != ENOTDIR) {
        ok = false;
        break;
      }
      ok = copy_file_into(budget, source, dest, name);
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    if (!ok) {
      return false;
    }
    struct stat after {};
    if (::fstat(source, &after) != 0) {
      return false;
    }
    if (!same_object(before, after)) {
      errno = ESTALE;
      return false;
    }
    return ::fsync(dest) == 0;
  }

  bool valid_destination(const std::string &destination, std::string &staging) {
    constexpr std::string_view prefix = "/var/lib/.quillmere-profile.";
    constexpr std::string_view suffix = "/incoming";
    if (destination.size() != prefix.size() + 6 + suffix.size() || destination.compare(0, prefix.size(), prefix) != 0 ||
        destination.compare(prefix.size() + 6, suffix.size(), suffix) != 0) {
      return false;
    }
    for (std::size_t i = prefix.size(); i < prefix.size() + 6; ++i) {
      const char c = destination[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
        return false;
      }
    }
    staging = destination.substr(0, prefix.size() + 6);
    return true;
  }

  bool is_dir_as(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && st.st_gid == gid &&
           (st.st_mode & 07777) == mode;
  }

  void close_inherited() {
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) {
      return;
    }
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      fail("could not close inherited descriptors");
    }
    rlim_t top = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1048576 ? 1048576 : limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) {
      ::close(static_cast<int>(fd));
    }
  }

  bool drop_to(const passwd &user) {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        ::initgroups(user.pw_name, user.pw_gid) != 0 ||
        ::setresgid(user.pw_gid, user.pw_gid, user.pw_gid) != 0 ||
        ::setresuid(user.pw_uid, user.pw_uid, user.pw_uid) != 0) {
      return false;
    }
    cap_t none = cap_init();
    if (!none) {
      return false;
    }
    const bool cleared = cap_clear(none) == 0 && cap_set_proc(none) == 0;
    cap_free(none);
    return cleared && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 &&
           ::geteuid() == user.pw_uid && ::getegid() == user.pw_gid && ::getuid() == user.pw_uid &&
           ::getgid() == user.pw_gid;
  }

}  // namespace

int main(int argc, char **argv) {
  ::umask(077);
  if (argc != 3 || ::geteuid() != 0) {
    fail_with("usage: quillmere-profile-import USER /var/lib/.quillmere-profile.XXXXXX/incoming", EINVAL, 2);
  }
  errno = 0;
  close_inherited();

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size < 16384) {
    size = 16384;
  }
  if (size > 1048576) {
    size = 1048576;
  }
  std::vector<char> buffer(static_cast<std::size_t>(size));
  passwd entry {};
  passwd *user = nullptr;
  if (::getpwnam_r(argv[1], &entry, buffer.data(), buffer.size(), &user) != 0 || !user || user->pw_uid < 1000 ||
      !user->pw_dir || user->pw_dir[0] != '/') {
    fail_with("invalid desktop account", EINVAL);
  }

  const std::string destination = argv[2];
  std::string staging;
  if (!valid_destination(destination, staging) || !is_dir_as("/var/lib", 0, 0, 0755) ||
      !is_dir_as(staging, 0, 0, 0700) || !is_dir_as(destination, user->pw_uid, user->pw_gid, 0700)) {
    fail_with("unsafe destination staging path", EPERM);
  }

  const int home = ::open(user->pw_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int incoming = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat home_st {}, incoming_st {};
  if (home < 0 || incoming < 0 || ::fstat(home, &home_st) != 0 || ::fstat(incoming, &incoming_st) != 0 ||
      home_st.st_uid != user->pw_uid || incoming_st.st_uid != user->pw_uid || incoming_st.st_gid != user->pw_gid ||
      (incoming_st.st_mode & 07777) != 0700) {
    fail_with("unsafe source home or destination directory", EPERM);
  }

  const passwd account = *user;
  if (!drop_to(account)) {
    fail("could not drop to the desktop account");
  }

  int profile = confined_open(home, ".config/quillmere", O_RDONLY | O_DIRECTORY);
  if (profile < 0 && errno == ENOENT) {
    profile = confined_open(home, ".config/marrowby", O_RDONLY | O_DIRECTORY);
  }
  if (profile < 0) {
    if (errno == ENOENT) {
      std::fputs("quillmere-profile-import: no desktop profile to import; starting fresh\n", stderr);
      return 0;
    }
    fail("could not open the confined desktop profile");
  }
  struct stat profile_st {};
  if (::fstat(profile, &profile_st) != 0 || !S_ISDIR(profile_st.st_mode) || profile_st.st_uid != account.pw_uid) {
    fail_with("desktop profile root is unsafe", EPERM);
  }

  std::uint64_t free = 0;
  if (!free_space(incoming, free)) {
    fail("destination filesystem lacks the required free-space reserve");
  }
  if (free <= reserve) {
    fail_with("destination filesystem lacks the required free-space reserve", ENOSPC);
  }
  budget_t budget;
  budget.bytes = free - reserve > max_budget ? max_budget : free - reserve;
  budget.deadline = monotonic_ms() + time_limit_ms;
  budget.device = profile_st.st_dev;
  budget.destination = incoming;

  if (!copy_folder(budget, profile, incoming, 0)) {
    fail("confined profile copy failed");
  }

  struct stat conf {};
  if (::fstatat(incoming, "quillmere.conf", &conf, AT_SYMLINK_NOFOLLOW) == 0) {
    return 0;
  }
  if (::fstatat(incoming, "marrowby.conf", &conf, AT_SYMLINK_NOFOLLOW) != 0) {
    return 0;
  }
  if (!S_ISREG(conf.st_mode)) {
    fail_with("confined profile copy failed", EPERM);
  }
  if (::renameat2(incoming, "marrowby.conf", incoming, "quillmere.conf", RENAME_NOREPLACE) != 0 ||
      ::fsync(incoming) != 0) {
    fail("confined profile copy failed");
  }
  return 0;
}
