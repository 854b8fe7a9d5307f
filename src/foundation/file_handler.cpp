// File access with atomic replacement over the native POSIX file system.
#include "foundation/file_handler.h"

#include "foundation/logging.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace file_handler {

  namespace {

    // What the kernel tells of a process: when it started (clock ticks after
    // boot) and whether it has ended (a zombie its parent has not reaped).
    struct process_record_t {
      unsigned long long start = 0;
      bool ended = false;
    };

    std::optional<process_record_t> read_process(long long pid) {
      std::ifstream in {"/proc/" + std::to_string(pid) + "/stat"};
      std::string text {std::istreambuf_iterator<char> {in}, {}};
      // The command name may hold spaces and parentheses: fields count from
      // the last closing one.
      const auto close = text.rfind(')');
      if (close == std::string::npos) {
        return std::nullopt;
      }
      std::istringstream fields {text.substr(close + 1)};
      std::string state;
      fields >> state;
      std::string skipped;
      for (int i = 0; i < 18 && fields >> skipped; ++i) {
      }
      process_record_t record;
      if (state.empty() || !(fields >> record.start)) {
        return std::nullopt;
      }
      record.ended = state == "Z" || state == "X";
      return record;
    }

    // This process's start, part of its temporary names so that a later
    // process with the same id is not taken for the writer. Read again in a
    // forked child, which is another process.
    unsigned long long own_start() {
      static std::atomic<pid_t> read_for {0};
      static std::atomic<unsigned long long> start {0};
      const pid_t self = ::getpid();
      if (read_for.load() != self) {
        const auto record = read_process(self);
        start = record ? record->start : 0ULL;
        read_for = self;
      }
      return start;
    }

    class native_filesystem_t final: public filesystem_t {
    public:
      bool exists(const fs::path &path) override {
        std::error_code ec;
        const auto type = fs::status(path, ec).type();
        return type != fs::file_type::not_found && type != fs::file_type::none;
      }

      bool create_directories(const fs::path &path) override {
        std::error_code ec;
        const bool created = fs::create_directories(path, ec);
        if (ec) {
          return false;
        }
        return created || exists(path);
      }

      std::string read_file(const fs::path &path) override {
        std::ifstream in {path, std::ios::binary};
        if (!in) {
          return {};
        }
        return std::string {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
      }

      bool write_new_file(const fs::path &path, std::string_view content) override {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
          return false;
        }
        const char *data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
          const ssize_t w = ::write(fd, data, left);
          if (w < 0 && errno == EINTR) {
            continue;
          }
          if (w <= 0) {
            ::close(fd);
            return false;
          }
          data += w;
          left -= static_cast<std::size_t>(w);
        }
        const bool synced = ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        return synced && closed;
      }

      int rename(const fs::path &from, const fs::path &to) override {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) {
          return 0;
        }
        return ec == std::errc::permission_denied ? 1 : 2;
      }

      std::optional<bool> read_only(const fs::path &) override {
        return false;
      }

      bool set_read_only(const fs::path &, bool) override {
        return false;
      }

      void remove(const fs::path &path) override {
        std::error_code ec;
        fs::remove(path, ec);
      }

      fs::path temp_path(const fs::path &target) override {
        // The process id and start let a later start tell a dead writer's
        // leftover from a write in progress.
        std::ostringstream name;
        name << target.native() << ".tmp." << ::getpid() << '.' << own_start() << '.'
             << std::chrono::steady_clock::now().time_since_epoch().count() << '.'
             << static_cast<unsigned long long>(std::hash<std::thread::id> {}(std::this_thread::get_id()));
        return fs::path {name.str()};
      }

      bool sync_directory(const fs::path &path) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
          return false;
        }
        const bool synced = ::fsync(fd) == 0;
        ::close(fd);
        return synced;
      }
    };

    // The numbers after "<name>.tmp.", or nothing when the rest is not
    // two to four decimal numbers separated by dots.
    std::optional<std::vector<unsigned long long>> temporary_fields(std::string_view name, std::string_view prefix) {
      if (!name.starts_with(prefix)) {
        return std::nullopt;
      }
      name.remove_prefix(prefix.size());
      std::vector<unsigned long long> fields;
      while (true) {
        const auto dot = name.find('.');
        const auto field = name.substr(0, dot);
        unsigned long long value = 0;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (field.empty() || ec != std::errc {} || end != field.data() + field.size()) {
          return std::nullopt;
        }
        fields.push_back(value);
        if (dot == std::string_view::npos) {
          break;
        }
        name.remove_prefix(dot + 1);
      }
      if (fields.size() < 2 || fields.size() > 4) {
        return std::nullopt;
      }
      return fields;
    }

    // Whether the process that wrote a temporary file may still be about to
    // rename it. Names carry the writer's id and start ("<pid>.<start>.<n>.<n>"),
    // so a zombie or a later process with the same id (a reused id, or this
    // very process after a restart in a fresh pid namespace) is no writer.
    // The earlier "<pid>.<n>.<n>" carries the monotonic time of the write
    // instead: a process that started after it is no writer either.
    bool writer_may_run(const std::vector<unsigned long long> &fields) {
      if (fields.size() == 2) {
        return false;  // the earliest form, without a process id
      }
      const auto pid = fields[0];
      if (pid == 0 || pid > 4194304) {  // past the kernel's largest process id
        return false;
      }
      const auto record = read_process(static_cast<long long>(pid));
      if (!record) {
        // Without /proc (or without a view of that process) only its
        // existence can be asked.
        return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
      }
      if (record->ended) {
        return false;
      }
      if (fields.size() == 4) {
        return record->start == fields[1];
      }
      static const long ticks = std::max(::sysconf(_SC_CLK_TCK), 1L);
      const auto started = std::chrono::nanoseconds {static_cast<long long>(record->start * (1'000'000'000ULL / static_cast<unsigned long long>(ticks)))};
      return started <= std::chrono::nanoseconds {static_cast<long long>(fields[1])} + std::chrono::seconds {1};
    }

  }  // namespace

  int handler_t::write_atomic(const fs::path &target, std::string_view content) const {
    const auto report = [this](std::string_view text) {
      if (reporter) {
        reporter(text);
      }
    };

    const fs::path parent = target.parent_path();
    if (!parent.empty() && !fs->exists(parent) && !fs->create_directories(parent)) {
      report("failed to create parent directory");
      return -1;
    }

    const fs::path temp = fs->temp_path(target);
    if (!fs->write_new_file(temp, content)) {
      fs->remove(temp);
      report("failed to write temporary file");
      return -1;
    }

    const auto renamed = [&] {
      if (!fs->sync_directory(parent.empty() ? fs::path {"."} : parent)) {
        report("failed to sync the folder of the replaced file");
      }
      return 0;
    };
    int result = fs->rename(temp, target);
    if (result == 0) {
      return renamed();
    }
    if (result == 1) {
      const auto read_only = fs->read_only(target);
      if (read_only && *read_only && fs->set_read_only(target, false)) {
        if (fs->rename(temp, target) == 0) {
          return renamed();
        }
        fs->set_read_only(target, true);
      }
    }

    fs->remove(temp);
    report("failed to replace target file");
    return -1;
  }

  std::size_t remove_stale_temporaries(const fs::path &target) {
    const fs::path folder = target.parent_path().empty() ? fs::path {"."} : target.parent_path();
    const std::string prefix = target.filename().string() + ".tmp.";
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it {folder, ec}, end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto fields = temporary_fields(name, prefix);
      if (!fields) {
        continue;
      }
      // A writer that still runs (this process included) may be about to
      // rename its file.
      if (writer_may_run(*fields)) {
        continue;
      }
      std::error_code type_ec;
      const auto type = it->symlink_status(type_ec).type();
      if (type_ec || (type != fs::file_type::regular && type != fs::file_type::symlink)) {
        continue;
      }
      std::error_code remove_ec;
      if (fs::remove(it->path(), remove_ec)) {
        QM_LOG(info) << "Removed the temporary file of an interrupted write: " << it->path().string();
        ++removed;
      } else if (remove_ec) {
        QM_LOG(warning) << "Couldn't remove the temporary file " << it->path().string() << ": " << remove_ec.message();
      }
    }
    return removed;
  }

  handler_t &default_handler() {
    static native_filesystem_t native;
    static handler_t handler {&native, [](std::string_view text) {
                                QM_LOG(error) << text;
                              }};
    return handler;
  }

  bool ensure_directory(const std::string &path) {
    auto &h = default_handler();
    return h.fs->exists(path) || h.fs->create_directories(path);
  }

  namespace {

    // whole: a file larger than max_bytes is refused; otherwise its head is
    // kept.
    std::optional<std::string> read_regular(const fs::path &path, std::size_t max_bytes, bool whole) {
      // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for ever.
      const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) {
        return std::nullopt;
      }
      struct closer_t {
        int fd;
        ~closer_t() { ::close(fd); }
      } closer {fd};
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        return std::nullopt;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (whole && size > max_bytes) {
        return std::nullopt;
      }
      // One byte beyond the cap tells a file that grew past it while read.
      const std::size_t want = whole ? std::min<std::uint64_t>(max_bytes, size + 65536) + 1 : std::min<std::uint64_t>(max_bytes, size);
      std::string bytes(want, '\0');
      std::size_t have = 0;
      while (have < bytes.size()) {
        const auto n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0) {
          return std::nullopt;
        }
        if (n == 0) {
          break;
        }
        have += static_cast<std::size_t>(n);
      }
      if (whole && have > max_bytes) {
        return std::nullopt;
      }
      bytes.resize(have);
      return bytes;
    }

  }  // namespace

  std::optional<std::string> read_regular_file(const fs::path &path, std::size_t max_bytes) {
    return read_regular(path, max_bytes, true);
  }

  std::optional<std::string> read_regular_file_head(const fs::path &path, std::size_t max_bytes) {
    return read_regular(path, max_bytes, false);
  }

  std::string read_file(const std::string &path) {
    auto &h = default_handler();
    if (!h.fs->exists(path)) {
      return {};
    }
    return h.fs->read_file(path);
  }

  int write_file_atomic(const std::string &path, std::string_view content) {
    return default_handler().write_atomic(path, content);
  }

}  // namespace file_handler
