// File access with atomic replacement: state files, credentials, the
// certificate, the configuration file and the application list are written
// through here so that no reader ever sees a half-written file.
//
//   if (file_handler::write_file_atomic(path, text) != 0) { ... }
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace file_handler {

  // Every file-system step of the replacement, so it is written once above it.
  class filesystem_t {
  public:
    virtual ~filesystem_t() = default;

    virtual bool exists(const std::filesystem::path &path) = 0;
    // True when the directory exists afterwards.
    virtual bool create_directories(const std::filesystem::path &path) = 0;
    // The whole content; empty when the file cannot be opened.
    virtual std::string read_file(const std::filesystem::path &path) = 0;
    // Creates a new file (never follows or reuses an existing path) with
    // mode 0600, writes everything and syncs it.
    virtual bool write_new_file(const std::filesystem::path &path, std::string_view content) = 0;
    // 0 done, 1 permission denied, 2 any other failure.
    virtual int rename(const std::filesystem::path &from, const std::filesystem::path &to) = 0;
    // Empty when the platform cannot tell.
    virtual std::optional<bool> read_only(const std::filesystem::path &path) = 0;
    virtual bool set_read_only(const std::filesystem::path &path, bool read_only) = 0;
    // Failures are ignored.
    virtual void remove(const std::filesystem::path &path) = 0;
    // A fresh temporary file name next to the target.
    virtual std::filesystem::path temp_path(const std::filesystem::path &target) = 0;
    // Flushes the folder's entries (a rename in it) to the disk.
    virtual bool sync_directory(const std::filesystem::path &path) = 0;
  };

  struct handler_t {
    filesystem_t *fs;  // not owned
    std::function<void(std::string_view)> reporter;  // may be empty

    // Replaces target with content in one step: 0 on success, -1 on failure,
    // which leaves the target as it was and removes the temporary file. The
    // folder is synced after the rename, so a replacement that was reported
    // survives a power loss; a failed folder sync is reported but still
    // counts as done (the file has been replaced).
    int write_atomic(const std::filesystem::path &target, std::string_view content) const;
  };

  // Removes the temporary files that writes of target left behind when their
  // process died between writing and renaming ("<name>.tmp.<pid>.<start>.<n>.<n>"
  // whose writer, known by its process id and start time, no longer runs or
  // is a zombie; the earlier "<name>.tmp.<pid>.<n>.<n>" of such a writer or of
  // a process that started after the write; and "<name>.tmp.<n>.<n>").
  // Only regular files and links of that form next to target go. Returns how
  // many were removed.
  std::size_t remove_stale_temporaries(const std::filesystem::path &target);

  // The process-wide handler over the native file system; failures are
  // logged as one error line.
  handler_t &default_handler();

  // A regular file's content, read without blocking on what is no file (a
  // FIFO, a device: those are refused, as is a file larger than max_bytes).
  // Nothing when it cannot be opened, is of another kind or is too large.
  std::optional<std::string> read_regular_file(const std::filesystem::path &path, std::size_t max_bytes);

  // The first max_bytes (or fewer) of a regular file, opened as above.
  std::optional<std::string> read_regular_file_head(const std::filesystem::path &path, std::size_t max_bytes);

  bool ensure_directory(const std::string &path);
  // Empty when the file does not exist (or is empty).
  std::string read_file(const std::string &path);
  int write_file_atomic(const std::string &path, std::string_view content);

}  // namespace file_handler
