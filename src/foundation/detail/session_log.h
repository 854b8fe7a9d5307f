// The per-run log file stream: writes go straight to the current file, which
// moves to a numbered part when it reaches its byte limit.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

namespace logging {

  inline constexpr std::uint64_t session_log_byte_limit = 2 * 1024 * 1024;
  inline constexpr std::uint64_t session_log_kept_parts = 4;

  // Used only by the sink's feeding thread, under the backend's mutex.
  class session_log_buffer: public std::streambuf {
  public:
    session_log_buffer(std::filesystem::path directory, std::string key, std::uint64_t byte_limit = session_log_byte_limit, std::uint64_t kept_parts = session_log_kept_parts);
    ~session_log_buffer() override;

    session_log_buffer(const session_log_buffer &) = delete;
    session_log_buffer &operator=(const session_log_buffer &) = delete;

    // Opens (truncating) the current file and writes the byte order mark.
    bool open_current();

    const std::filesystem::path &current_path() const noexcept { return current_path_; }

  protected:
    int sync() override;
    std::streamsize xsputn(const char *data, std::streamsize n) override;
    int_type overflow(int_type ch) override;

  private:
    void close_current() noexcept;
    void rotate();
    bool write_all(const char *data, std::size_t n) noexcept;

    std::filesystem::path directory_;
    std::string key_;
    std::filesystem::path current_path_;
    int fd_ = -1;  // the open current file, -1 when none
    bool fd_good_ = false;
    std::uint64_t bytes_written_ = 0;
    std::uint64_t byte_limit_;
    std::uint64_t kept_parts_;
    std::deque<std::filesystem::path> earlier_parts_;  // oldest first
    std::uint64_t rotations_ = 0;
  };

  namespace detail {
    struct session_log_buffer_holder {
      session_log_buffer log_buffer;
    };
  }  // namespace detail

  // An ostream over its own session_log_buffer; destroying it closes the file.
  class session_log_stream: private detail::session_log_buffer_holder, public std::ostream {
  public:
    session_log_stream(std::filesystem::path directory, std::string key, std::uint64_t byte_limit = session_log_byte_limit, std::uint64_t kept_parts = session_log_kept_parts);

    session_log_buffer &buffer() noexcept { return log_buffer; }
  };

}  // namespace logging
