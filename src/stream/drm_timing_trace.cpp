// The frame timing trace file.
#include "stream/drm_timing_trace.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stream {

  namespace {
    std::mutex directory_mutex;
    std::filesystem::path trace_directory {"/run/quillmere/host"};  // guarded by directory_mutex
  }  // namespace

  drm_timing_trace_t::drm_timing_trace_t(std::filesystem::path directory, std::uint64_t max_bytes):
      path_ {directory / file_name},
      previous_path_ {directory / (std::string {file_name} + ".previous")},
      max_bytes_ {max_bytes},
      buffer_ {new char[buffer_size]()},
      last_flush_ {std::chrono::steady_clock::now()} {
    std::lock_guard lock {mutex_};
    open_file();
  }

  drm_timing_trace_t::~drm_timing_trace_t() {
    std::lock_guard lock {mutex_};
    if (file_) {
      std::fclose(file_);
      file_ = nullptr;
    }
  }

  drm_timing_trace_t &drm_timing_trace_t::instance() {
    static drm_timing_trace_t trace {[] {
      std::lock_guard lock {directory_mutex};
      return trace_directory;
    }()};
    return trace;
  }

  void drm_timing_trace_t::set_directory(std::filesystem::path directory) {
    std::lock_guard lock {directory_mutex};
    trace_directory = std::move(directory);
  }

  bool drm_timing_trace_t::open_file() {
    // No link is followed and nobody else may read frame timings; the
    // descriptor does not leak into launched applications.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    ::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "w");
    if (!file_) {
      ::close(fd);
      return false;
    }
    std::setvbuf(file_, buffer_.get(), _IOFBF, buffer_size);
    return true;
  }

  void drm_timing_trace_t::write_line(std::string_view line) {
    std::lock_guard lock {mutex_};
    if (!file_) {
      return;
    }
    if (bytes_ + line.size() + 1 > max_bytes_) {
      std::fflush(file_);
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      std::filesystem::remove(previous_path_, ec);
      std::filesystem::rename(path_, previous_path_, ec);
      lines_ = 0;
      bytes_ = 0;
      last_flush_ = std::chrono::steady_clock::now();
      if (!open_file()) {
        return;
      }
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fputc('\n', file_);
    ++lines_;
    bytes_ += line.size() + 1;

    const auto now = std::chrono::steady_clock::now();
    if (lines_ > 1023 || now - last_flush_ > std::chrono::nanoseconds {999999999}) {
      std::fflush(file_);
      lines_ = 0;
      last_flush_ = now;
    }
  }

  bool drm_timing_trace_t::is_open() {
    std::lock_guard lock {mutex_};
    return file_ != nullptr;
  }

  void drm_timing_trace_t::flush() {
    std::lock_guard lock {mutex_};
    if (file_) {
      std::fflush(file_);
    }
  }

}  // namespace stream
