// The checked start of the private capture helper.
#include "platform/linux/capture/kms_capture_helper.h"

#include <fcntl.h>
#include <sys/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

namespace platf::kms_capture {

  namespace {
    int fail_with(int error) {
      errno = error;
      return -1;
    }

    bool safe_owner_and_mode(const struct stat &st) {
      return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
    }

    // Exactly CAP_SYS_ADMIN, permitted only.
    bool only_sys_admin_permitted(int fd) {
      cap_t file = cap_get_fd(fd);
      if (!file) {
        return false;
      }
      cap_t wanted = cap_from_text("cap_sys_admin=p");
      const bool same = wanted && cap_compare(file, wanted) == 0;
      cap_free(wanted);
      cap_free(file);
      return same;
    }
  }  // namespace

  int open_verified_program(const std::filesystem::path &program, std::string &canonical) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(program, ec);
    if (ec || !resolved.is_absolute()) {
      return fail_with(ec ? ec.value() : EACCES);
    }
    canonical = resolved.string();
    // The file itself is judged by what the descriptor holds: that is what
    // will run.
    const int fd = open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      return fail_with(EACCES);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !safe_owner_and_mode(st) || !only_sys_admin_permitted(fd)) {
      close(fd);
      return fail_with(EACCES);
    }
    for (auto dir = resolved.parent_path();; dir = dir.parent_path()) {
      struct stat d {};
      if (lstat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode) || !safe_owner_and_mode(d)) {
        close(fd);
        return fail_with(EACCES);
      }
      if (dir == dir.root_path()) {
        break;
      }
    }
    return fd;
  }

  pid_t spawn_program(int program_fd, const std::string &argv0, int child_end) {
    // Both above the standard descriptors and 3, so the child's moves
    // cannot overwrite them.
    const int program = fcntl(program_fd, F_DUPFD_CLOEXEC, 4);
    if (program < 0) {
      return -1;
    }
    const int end = fcntl(child_end, F_DUPFD_CLOEXEC, 4);
    if (end < 0) {
      const int error = errno;
      close(program);
      return fail_with(error);
    }
    std::string arg = argv0;
    char *argv[] {arg.data(), nullptr};
    char lc_all[] = "LC_ALL=C";
    char path[] = "PATH=/usr/bin:/bin";
    char *envp[] {lc_all, path, nullptr};
    char empty[] = "";

    const pid_t pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (dup2(end, 3) != 3) {
        _exit(127);
      }
      const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
      const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_in < 0 || null_out < 0 || dup2(null_in, 0) != 0 || dup2(null_out, 1) != 1) {
        _exit(127);
      }
      // Everything from 4 up goes, except the program, which closes on exec.
      if (program > 4) {
        syscall(SYS_close_range, 4u, static_cast<unsigned>(program - 1), 0u);
      }
      syscall(SYS_close_range, static_cast<unsigned>(program + 1), ~0u, 0u);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) {
        ::signal(signal, SIG_DFL);
      }
      syscall(SYS_execveat, program, empty, argv, envp, AT_EMPTY_PATH);
      _exit(127);
    }
    const int error = errno;
    close(program);
    close(end);
    if (pid < 0) {
      return fail_with(error);
    }
    return pid;
  }

  std::unique_ptr<client_t> start_helper(int card_fd, const std::filesystem::path &program) {
    struct stat card {};
    if (fstat(card_fd, &card) != 0 || !S_ISCHR(card.st_mode)) {
      fail_with(EINVAL);
      return nullptr;
    }
    std::string canonical;
    const int program_fd = open_verified_program(program, canonical);
    if (program_fd < 0) {
      return nullptr;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      const int error = errno;
      close(program_fd);
      fail_with(error);
      return nullptr;
    }
    const pid_t pid = spawn_program(program_fd, canonical, pair[1]);
    const int error = errno;
    close(program_fd);
    close(pair[1]);
    if (pid < 0) {
      close(pair[0]);
      fail_with(error);
      return nullptr;
    }
    auto client = std::make_unique<client_t>(pair[0], pid);
    reply_bytes_t reply;
    std::vector<int> fds;
    request_t open_request;
    open_request.kind = open_card;
    open_request.major = major(card.st_rdev);
    open_request.minor = minor(card.st_rdev);
    if (client->transact(encode(open_request), reply, fds) != 0) {
      const int failed = errno;
      client.reset();  // shuts the socket down and reaps the child
      fail_with(failed);
      return nullptr;
    }
    return client;
  }

}  // namespace platf::kms_capture
