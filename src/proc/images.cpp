// Box art: which file an entry's image path names, and reading it.
#include "proc/images.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/evp.h>

#include "config/records/config.h"
#include "platform/linux/contained_paths.h"
#include "proc/detail/images.h"

namespace proc {

  namespace {

    constexpr std::string_view packaged_data_dir = "/usr/share/quillmere";
    constexpr std::string_view steam_image_alias = "./assets/steam.png";

    std::mutex dir_override_mutex;
    std::string data_dir_override;  // guarded by dir_override_mutex
    std::string covers_dir_override;  // guarded by dir_override_mutex
    std::atomic<bool> openat2_disabled {false};

    // A file descriptor closed on every way out.
    struct fd_t {
      int fd = -1;
      explicit fd_t(int f): fd {f} {}
      ~fd_t() {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      fd_t(const fd_t &) = delete;
      fd_t &operator=(const fd_t &) = delete;
    };

    bool machine_host() {
      const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
      return value && std::string_view {value} == "1";
    }

    bool has_png_signature(std::string_view bytes) {
      return bytes.size() >= detail::png_signature.size() &&
             std::equal(detail::png_signature.begin(), detail::png_signature.end(), reinterpret_cast<const unsigned char *>(bytes.data()));
    }

    // Reads `count` bytes, retrying interrupted reads; nothing on a short file.
    std::optional<std::string> read_exactly(int fd, std::size_t count) {
      std::string bytes(count, '\0');
      std::size_t done = 0;
      while (done < count) {
        auto n = ::read(fd, bytes.data() + done, count - done);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
      }
      return bytes;
    }

    bool size_in_bounds(const struct stat &st) {
      return st.st_size >= 0 && static_cast<std::size_t>(st.st_size) >= detail::png_min_size &&
             static_cast<std::size_t>(st.st_size) <= detail::png_max_size;
    }

    // The rules of one trusted folder of the contained reader.
    struct trusted_root_t {
      std::string dir;
      uid_t owner;
      mode_t root_mode;
      mode_t file_mode;
      bool covers;  // walk rule: exactly 0700 (covers) or not writable by others (shared)
    };

    constexpr mode_t mode_bits = 07777;

    bool walk_folder_allowed(const trusted_root_t &root, const struct stat &st) {
      const mode_t mode = st.st_mode & mode_bits;
      if (mode & (S_ISUID | S_ISGID | S_ISVTX)) {
        return false;
      }
      return root.covers ? mode == 0700 : (mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // The path walked by hand where openat2 does not exist: every folder on
    // the way opened without following links and checked like the root.
    int walk_beneath(int root_fd, const struct stat &root_st, const std::string &relative, const trusted_root_t &root) {
      if (relative.empty() || relative.size() > 4095 || relative.front() == '/' || relative.back() == '/' ||
          relative.find("//") != std::string::npos || relative.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
      }
      auto root_mount = platf::mount_id_of(root_fd);
      if (!root_mount) {
        errno = EOPNOTSUPP;
        return -1;
      }
      std::vector<std::string> components;
      std::size_t start = 0;
      while (start <= relative.size()) {
        auto slash = relative.find('/', start);
        auto part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255) {
          errno = EINVAL;
          return -1;
        }
        components.push_back(std::move(part));
        if (slash == std::string::npos) {
          break;
        }
        start = slash + 1;
      }
      if (components.empty() || components.size() > 64) {
        errno = EINVAL;
        return -1;
      }

      std::unique_ptr<fd_t> current;
      auto current_fd = [&] {
        return current ? current->fd : root_fd;
      };
      for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        auto next = std::make_unique<fd_t>(::openat(current_fd(), components[i].c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY));
        struct stat st {};
        if (next->fd < 0 || ::fstat(next->fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != root_st.st_dev ||
            st.st_uid != root.owner || !walk_folder_allowed(root, st) || platf::mount_id_of(next->fd) != root_mount) {
          errno = EACCES;
          return -1;
        }
        current = std::move(next);
      }
      int fd = ::openat(current_fd(), components.back().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) {
        return -1;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_dev != root_st.st_dev || platf::mount_id_of(fd) != root_mount) {
        ::close(fd);
        errno = EXDEV;
        return -1;
      }
      return fd;
    }

    bool same_file_state(const struct stat &a, const struct stat &b) {
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
             a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
             a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
    }

    // Direct reads (not a machine host): the path as given.
    std::optional<std::string> direct_header(const std::string &path) {
      fd_t fd {::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
      if (fd.fd < 0) {
        return std::nullopt;
      }
      return read_exactly(fd.fd, detail::png_signature.size());
    }

    std::optional<std::string> direct_png(const std::string &path) {
      fd_t fd {::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
      struct stat st {};
      if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || !size_in_bounds(st)) {
        return std::nullopt;
      }
      auto bytes = read_exactly(fd.fd, static_cast<std::size_t>(st.st_size));
      if (!bytes || !has_png_signature(*bytes)) {
        return std::nullopt;
      }
      return bytes;
    }

    std::optional<std::string> sha256_hex(const std::function<bool(const std::function<bool(const char *, std::size_t)> &)> &feed) {
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md {EVP_MD_CTX_new(), &EVP_MD_CTX_free};
      if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
      }
      bool ok = feed([&](const char *data, std::size_t size) {
        return EVP_DigestUpdate(md.get(), data, size) == 1;
      });
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (!ok || EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
        return std::nullopt;
      }
      static constexpr char hex[] = "0123456789abcdef";
      std::string text;
      for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
      }
      return text;
    }

  }  // namespace

  namespace detail {

    void set_shared_data_dir(const std::string &dir) {
      std::lock_guard lock {dir_override_mutex};
      data_dir_override = dir;
    }

    void set_covers_dir(const std::string &dir) {
      std::lock_guard lock {dir_override_mutex};
      covers_dir_override = dir;
    }

    void set_openat2_disabled(bool disabled) {
      openat2_disabled = disabled;
    }

  }  // namespace detail

  std::string shared_data_dir() {
    // A source tree's pictures instead of the installed ones (`make run`).
    static const std::string from_environment = [] {
      const char *dir = std::getenv("QUILLMERE_ASSETS_DIR");
      return std::string {dir ? dir : ""};
    }();
    std::lock_guard lock {dir_override_mutex};
    if (!data_dir_override.empty()) {
      return data_dir_override;
    }
    return from_environment.empty() ? std::string {packaged_data_dir} : from_environment;
  }

  std::string default_image_path() {
    return platf::join_path_string(shared_data_dir(), "box.png");
  }

  std::string covers_dir() {
    {
      std::lock_guard lock {dir_override_mutex};
      if (!covers_dir_override.empty()) {
        return covers_dir_override;
      }
    }
    auto dir = config::config_dir();
    return dir.empty() ? std::string {} : platf::join_path_string(dir, "covers");
  }

  std::optional<std::string> read_contained_image(const std::string &path, bool read_all) {
    const std::filesystem::path target {path};
    if (!target.has_root_directory()) {
      return std::nullopt;
    }
    const trusted_root_t roots[] = {
      {shared_data_dir(), 0, 0755, 0644, false},
      {covers_dir(), ::geteuid(), 0700, 0600, true},
    };
    const trusted_root_t *root = nullptr;
    std::filesystem::path relative;
    for (const auto &candidate : roots) {
      if (candidate.dir.empty() || !platf::path_is_within(target, candidate.dir)) {
        continue;
      }
      if (auto rel = platf::relative_path_within(target, candidate.dir)) {
        root = &candidate;
        relative = *rel;
        break;
      }
    }
    if (!root) {
      return std::nullopt;
    }

    struct stat root_st {};
    int file = -1;
    {
      fd_t root_fd {::open(root->dir.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY)};
      if (root_fd.fd < 0 || ::fstat(root_fd.fd, &root_st) != 0 || !S_ISDIR(root_st.st_mode) ||
          (root_st.st_mode & mode_bits) != root->root_mode || root_st.st_uid != root->owner) {
        return std::nullopt;
      }
      errno = ENOSYS;
      if (!openat2_disabled) {
        open_how how {};
        how.flags = O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        how.mode = 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
        file = static_cast<int>(::syscall(SYS_openat2, root_fd.fd, relative.c_str(), &how, sizeof(how)));
      }
      if (file < 0) {
        if (errno != ENOSYS) {
          return std::nullopt;
        }
        file = walk_beneath(root_fd.fd, root_st, relative.string(), *root);
        if (file < 0) {
          return std::nullopt;
        }
      }
    }
    fd_t fd {file};

    struct stat before {};
    if (::fstat(fd.fd, &before) != 0 || !S_ISREG(before.st_mode) || !size_in_bounds(before) ||
        (before.st_mode & mode_bits) != root->file_mode || before.st_uid != root->owner) {
      return std::nullopt;
    }
    auto bytes = read_exactly(fd.fd, read_all ? static_cast<std::size_t>(before.st_size) : detail::png_signature.size());
    struct stat after {};
    if (!bytes || ::fstat(fd.fd, &after) != 0 || !same_file_state(before, after) || !has_png_signature(*bytes)) {
      return std::nullopt;
    }
    return bytes;
  }

  std::optional<std::string> read_image_header(const std::string &path) {
    return machine_host() ? read_contained_image(path, false) : direct_header(path);
  }

  std::optional<std::string> load_png_file(const std::string &path) {
    return machine_host() ? read_contained_image(path, true) : direct_png(path);
  }

  std::optional<std::string> image_sha256(const std::string &path) {
    if (machine_host()) {
      auto bytes = read_contained_image(path, true);
      if (!bytes) {
        return std::nullopt;
      }
      return sha256_hex([&](const auto &update) {
        return update(bytes->data(), bytes->size());
      });
    }
    fd_t fd {::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (fd.fd < 0) {
      return std::nullopt;
    }
    return sha256_hex([&](const auto &update) {
      char chunk[16384];
      while (true) {
        auto n = ::read(fd.fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          return false;
        }
        if (n == 0) {
          return true;
        }
        if (!update(chunk, static_cast<std::size_t>(n))) {
          return false;
        }
      }
    });
  }

  std::string resolve_app_image(std::string image_path) {
    const std::string fallback = default_image_path();
    if (image_path.empty()) {
      return fallback;
    }
    std::string extension = std::filesystem::path {image_path}.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (extension != ".png") {
      return fallback;
    }
    // A relative path lands in the shared data folder; an absolute one
    // stays as it is.
    std::string candidate = platf::join_path_string(shared_data_dir(), image_path);
    if (auto header = read_image_header(candidate)) {
      return has_png_signature(*header) ? candidate : fallback;
    }
    // "covers/<name>" (as an upload answers) names the covers folder.
    if (std::string_view {image_path}.starts_with("covers/") && !covers_dir().empty()) {
      const std::string cover = platf::join_path_string(covers_dir(), image_path.substr(7));
      if (auto header = read_image_header(cover); header && has_png_signature(*header)) {
        return cover;
      }
    }
    if (image_path == steam_image_alias) {
      return platf::join_path_string(shared_data_dir(), "steam.png");
    }
    if (auto header = read_image_header(image_path); header && has_png_signature(*header)) {
      return image_path;
    }
    return fallback;
  }

}  // namespace proc
