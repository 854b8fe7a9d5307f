// Box art: which file an entry's image path names, and reading it.
#include "proc/proc.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "foundation/logging.h"
#include "proc/detail/images.h"

namespace proc {

  namespace {

    constexpr std::string_view packaged_data_dir = "/usr/share/quillmere";
    constexpr std::string_view steam_image_alias = "./assets/steam.png";

    std::mutex data_dir_mutex;
    std::string data_dir_override;  // guarded by data_dir_mutex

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

    // Opens the file for reading. On a machine host the service account may
    // only serve files below the shared data folder, reached without
    // symbolic links and without leaving its file system.
    int open_image(const std::string &path) {
      if (!machine_host()) {
        return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      }
      std::filesystem::path target = std::filesystem::path {path}.lexically_normal();
      std::filesystem::path root {shared_data_dir()};
      if (!target.is_absolute()) {
        return -1;
      }
      auto relative = target.lexically_relative(root);
      if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || relative == ".") {
        return -1;
      }
      fd_t root_fd {::open(root.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY)};
      if (root_fd.fd < 0) {
        return -1;
      }
      open_how how {};
      how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
      return static_cast<int>(::syscall(SYS_openat2, root_fd.fd, relative.c_str(), &how, sizeof(how)));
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

    // Nothing unless it is a regular file within the PNG size bounds.
    std::optional<std::size_t> checked_size(int fd) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
      }
      auto size = static_cast<std::size_t>(st.st_size);
      if (st.st_size < 0 || size < detail::png_min_size || size > detail::png_max_size) {
        return std::nullopt;
      }
      return size;
    }

  }  // namespace

  std::string shared_data_dir() {
    std::lock_guard lock {data_dir_mutex};
    return data_dir_override.empty() ? std::string {packaged_data_dir} : data_dir_override;
  }

  namespace detail {

    void set_shared_data_dir(const std::string &dir) {
      std::lock_guard lock {data_dir_mutex};
      data_dir_override = dir;
    }

    std::optional<std::string> read_image_header(const std::string &path) {
      fd_t fd {open_image(path)};
      if (fd.fd < 0) {
        return std::nullopt;
      }
      if (machine_host() && !checked_size(fd.fd)) {
        return std::nullopt;
      }
      return read_exactly(fd.fd, png_signature.size());
    }

  }  // namespace detail

  std::string resolve_app_image(std::string image_path) {
    const std::string default_image = shared_data_dir() + "/box.png";
    if (image_path.empty()) {
      return default_image;
    }
    std::string extension = std::filesystem::path {image_path}.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (extension != ".png") {
      return default_image;
    }
    // A relative path lands in the shared data folder; an absolute one
    // stays as it is.
    std::string candidate = (std::filesystem::path {shared_data_dir()} / image_path).string();
    if (auto header = detail::read_image_header(candidate)) {
      return has_png_signature(*header) ? candidate : default_image;
    }
    if (image_path == steam_image_alias) {
      return shared_data_dir() + "/steam.png";
    }
    if (auto header = detail::read_image_header(image_path); header && has_png_signature(*header)) {
      return image_path;
    }
    return default_image;
  }

  std::optional<std::string> load_png_file(const std::string &path) {
    fd_t fd {open_image(path)};
    if (fd.fd < 0) {
      return std::nullopt;
    }
    auto size = checked_size(fd.fd);
    if (!size) {
      return std::nullopt;
    }
    auto bytes = read_exactly(fd.fd, *size);
    if (!bytes || !has_png_signature(*bytes)) {
      return std::nullopt;
    }
    return bytes;
  }

  std::optional<std::string> image_sha256(const std::string &path) {
    fd_t fd {open_image(path)};
    if (fd.fd < 0) {
      return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md {EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      return std::nullopt;
    }
    char chunk[16384];
    while (true) {
      auto n = ::read(fd.fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::nullopt;
      }
      if (n == 0) {
        break;
      }
      if (EVP_DigestUpdate(md.get(), chunk, static_cast<std::size_t>(n)) != 1) {
        return std::nullopt;
      }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md.get(), digest, &length) != 1) {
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

}  // namespace proc
