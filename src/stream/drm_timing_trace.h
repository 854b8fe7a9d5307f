// The always-on frame timing trace: one process-wide text file of
// "kind=..." records from the capture backend and the video sender,
// buffered, flushed at most every 1024 lines or once a second, and rotated
// into one ".previous" generation at 128 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace stream {

  class drm_timing_trace_t {
  public:
    static constexpr std::uint64_t default_max_bytes = 134217728;
    static constexpr std::size_t buffer_size = 1048576;
    static constexpr const char *file_name = "drm-timing.trace";

    // Opens (truncating) `directory`/drm-timing.trace. A directory that is
    // missing or not writable leaves the trace closed: writes do nothing.
    explicit drm_timing_trace_t(std::filesystem::path directory, std::uint64_t max_bytes = default_max_bytes);
    drm_timing_trace_t(const drm_timing_trace_t &) = delete;
    drm_timing_trace_t &operator=(const drm_timing_trace_t &) = delete;
    ~drm_timing_trace_t();

    // The process-wide trace, created by the first call in the folder that
    // set_directory named before it (default "/run/quillmere/host").
    static drm_timing_trace_t &instance();
    static void set_directory(std::filesystem::path directory);

    // Appends the line and a newline; any thread.
    void write_line(std::string_view line);

    bool is_open();
    // Writes out what the buffer holds.
    void flush();

  private:
    bool open_file();

    std::mutex mutex_;
    std::filesystem::path path_;  // fixed after construction
    std::filesystem::path previous_path_;
    std::uint64_t max_bytes_;
    std::unique_ptr<char[]> buffer_;
    std::FILE *file_ = nullptr;  // guarded by mutex_
    std::uint64_t lines_ = 0;  // guarded by mutex_; since the last flush
    std::uint64_t bytes_ = 0;  // guarded by mutex_; in the current file
    std::chrono::steady_clock::time_point last_flush_;  // guarded by mutex_
  };

}  // namespace stream
