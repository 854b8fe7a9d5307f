// Per-run log files: start and end of the sink, the rotating file stream,
// the backup of log_path and the clean-up of old runs.
#include "foundation/log_file.h"

#include "foundation/detail/log_sink.h"
#include "foundation/detail/session_log.h"
#include "foundation/logging.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace logging {

  std::atomic<bool> session_logs_ready {false};
  fs::path session_log_directory;
  std::string session_log_prefix;
  fs::path session_log_file;

  namespace {
    constexpr std::size_t earlier_runs_kept = 29;
    constexpr char byte_order_mark[] {'\xEF', '\xBB', '\xBF'};
  }  // namespace

  // ---- session_log_buffer -------------------------------------------------

  session_log_buffer::session_log_buffer(fs::path directory, std::string key, std::uint64_t byte_limit, std::uint64_t kept_parts):
      directory_ {std::move(directory)},
      key_ {std::move(key)},
      current_path_ {directory_ / (key_ + ".log")},
      byte_limit_ {byte_limit},
      kept_parts_ {kept_parts} {}

  session_log_buffer::~session_log_buffer() {
    close_current();
  }

  void session_log_buffer::close_current() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool session_log_buffer::write_all(const char *data, std::size_t n) noexcept {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        fd_good_ = false;
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool session_log_buffer::open_current() {
    // Log lines can carry client names and addresses: owner-only, also when
    // an older file of that name had a wider mode.
    // A link planted under the log's name is never followed (it could point
    // the host's writes at any file): it is removed, and the log is made
    // anew where it should be, or not at all.
    int fd = ::open(current_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP && ::unlink(current_path_.c_str()) == 0) {
      fd = ::open(current_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      return false;
    }
    ::fchmod(fd, 0600);
    close_current();
    fd_ = fd;
    fd_good_ = true;
    write_all(byte_order_mark, sizeof(byte_order_mark));
    bytes_written_ = 0;
    return true;
  }

  void session_log_buffer::rotate() {
    if (fd_ < 0) {
      return;
    }
    close_current();
    ++rotations_;
    const fs::path part = directory_ / (key_ + ".log." + std::to_string(rotations_));

    std::error_code ec;
    fs::remove(part, ec);
    fs::rename(current_path_, part, ec);
    if (ec) {
      fs::copy_file(current_path_, part, fs::copy_options::overwrite_existing, ec);
      fs::remove(current_path_, ec);
    }

    earlier_parts_.push_back(part);
    if (earlier_parts_.size() > kept_parts_) {
      fs::remove(earlier_parts_.front(), ec);
      earlier_parts_.pop_front();
    }

    bytes_written_ = 0;
    open_current();
  }

  std::streamsize session_log_buffer::xsputn(const char *data, std::streamsize n) {
    std::streamsize written = 0;
    while (written < n) {
      if (fd_ < 0 && !open_current()) {
        break;
      }
      if (bytes_written_ >= byte_limit_) {
        rotate();
        continue;
      }
      const std::uint64_t room = byte_limit_ - bytes_written_;
      const auto chunk = static_cast<std::streamsize>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n - written)));
      if (!fd_good_ || !write_all(data + written, static_cast<std::size_t>(chunk))) {
        break;
      }
      bytes_written_ += static_cast<std::uint64_t>(chunk);
      written += chunk;
    }
    return written;
  }

  session_log_buffer::int_type session_log_buffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
      return 0;
    }
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  int session_log_buffer::sync() {
    if (fd_ < 0) {
      return 0;
    }
    // Every write already went to the file; nothing is buffered here.
    return fd_good_ ? 0 : -1;
  }

  session_log_stream::session_log_stream(fs::path directory, std::string key, std::uint64_t byte_limit, std::uint64_t kept_parts):
      detail::session_log_buffer_holder {session_log_buffer {std::move(directory), std::move(key), byte_limit, kept_parts}},
      std::ostream {&log_buffer} {}

  // ---- listing ------------------------------------------------------------

  bool file_name_less(const fs::path &a, const fs::path &b) {
    return a.filename().native() < b.filename().native();
  }

  std::vector<session_file_entry> list_session_logs(const fs::path &directory, const std::string &prefix) {
    std::vector<session_file_entry> entries;
    std::error_code ec;
    if (!fs::exists(directory, ec) || ec) {
      return entries;
    }

    const std::string head = prefix + "-";
    fs::directory_iterator it {directory, ec};
    if (ec) {
      return entries;
    }
    // An entry that cannot be read or a failure part-way ends the listing with
    // what was found so far.
    for (; it != fs::directory_iterator {}; it.increment(ec)) {
      if (ec) {
        break;
      }
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || type_ec) {
        continue;
      }
      const std::string name = it->path().filename().native();
      if (name.compare(0, head.size(), head) != 0) {
        continue;
      }
      const auto e = name.find(".log");
      if (e == std::string::npos || e <= head.size()) {
        continue;
      }
      entries.push_back({name.substr(0, e), it->path()});
    }

    std::sort(entries.begin(), entries.end(), [](const session_file_entry &a, const session_file_entry &b) {
      if (a.session_key != b.session_key) {
        return a.session_key < b.session_key;
      }
      return file_name_less(a.path, b.path);
    });
    return entries;
  }

  // ---- init / deinit ------------------------------------------------------

  namespace {

    void move_to_backup(const std::string &log_path) {
      std::error_code ec;
      const auto status = fs::status(log_path, ec);
      if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        return;
      }
      const std::string backup = log_path + ".backup";
      fs::remove(backup, ec);
      if (!ec) {
        fs::rename(log_path, backup, ec);
      }
      if (ec) {
        std::cout << "Failed to rotate log file: " << ec.message() << '\n';
      }
    }

    fs::path base_directory() {
      std::error_code ec;
      auto base = fs::current_path(ec);
      if (!ec) {
        return base;
      }
      base = fs::temp_directory_path(ec);
      return ec ? fs::path {} : base;
    }

    fs::path log_directory_for(const fs::path &log_path) {
      if (log_path.empty()) {
        return base_directory() / "logs";
      }
      std::error_code ec;
      if (fs::is_directory(log_path, ec)) {
        return log_path;
      }
      if (log_path.has_extension()) {
        return (log_path.has_parent_path() ? log_path.parent_path() : base_directory()) / "logs";
      }
      return log_path;
    }

    std::string prefix_for(const fs::path &log_path) {
      std::string prefix = log_path.has_extension() ? log_path.stem().native() : log_path.filename().native();
      return prefix.empty() ? std::string {"quillmere"} : prefix;
    }

    void remove_old_runs(const fs::path &directory, const std::string &prefix) {
      std::map<std::string, std::vector<fs::path>> runs;
      for (auto &entry : list_session_logs(directory, prefix)) {
        runs[entry.session_key].push_back(std::move(entry.path));
      }
      while (runs.size() > earlier_runs_kept) {
        std::error_code ec;
        for (const auto &path : runs.begin()->second) {
          fs::remove(path, ec);
        }
        runs.erase(runs.begin());
      }
    }

    std::string session_key(const std::string &prefix) {
      const auto now = std::chrono::system_clock::now();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() - seconds).count();
      const std::time_t t = static_cast<std::time_t>(seconds.count());
      std::tm local {};
      localtime_r(&t, &local);
      char stamp[32];
      const std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
      char ms[8];
      std::snprintf(ms, sizeof(ms), "%03d", static_cast<int>(millis));
      return prefix + "-" + std::string(stamp, n) + "-" + ms;
    }

  }  // namespace

  deinit_t::~deinit_t() {
    deinit();
  }

  std::unique_ptr<deinit_t> init(int min_log_level, const std::string &log_path) {
    if (sink) {
      deinit();
    }

    move_to_backup(log_path);
    setup_libdisplaydevice_logging(min_log_level);

    auto new_sink = boost::make_shared<text_sink_t>();
    new_sink->locked_backend()->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));

    const fs::path path {log_path};
    const fs::path directory = log_directory_for(path);
    const std::string prefix = prefix_for(path);

    std::error_code ec;
    fs::create_directories(directory, ec);  // a failure shows as a file that cannot be opened

    remove_old_runs(directory, prefix);

    const std::string key = session_key(prefix);
    auto stream = boost::make_shared<session_log_stream>(directory, key);
    stream->buffer().open_current();

    session_log_directory = directory;
    session_log_prefix = prefix;
    session_log_file = stream->buffer().current_path();
    session_logs_ready.store(true);

    new_sink->locked_backend()->add_stream(stream);
    configure_sink(*new_sink, min_log_level);
    min_level.store(min_log_level, std::memory_order_relaxed);
    sink = new_sink;
    boost::log::core::get()->add_sink(sink);
    sink_running.store(true, std::memory_order_release);

    return std::make_unique<deinit_t>();
  }

  void flush() {
    if (sink) {
      // Boost's feeding thread looks for a flush request only after it has
      // found the queue empty, so a line queued in between (the caller's
      // own, just before this call) is still queued when that flush ends.
      // The second request is taken up by a later pass of the feeding
      // thread, which finds every line queued before the first.
      sink->flush();
      sink->flush();
    }
  }

  void deinit() {
    if (!sink) {
      return;
    }
    sink_running.store(false, std::memory_order_release);
    sink->flush();
    boost::log::core::get()->remove_sink(sink);
    // Records that slipped in between the flush and the removal.
    sink->stop();
    sink->flush();
    sink.reset();
  }

}  // namespace logging
