// The log export: a sanitiser that replaces user names, IP and MAC addresses
// and e-mail addresses by numbered placeholders (one value, one placeholder
// across the whole export), and a ZIP archive built in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace log_export {

  class export_log_sanitizer_t {
  public:
    // prefiltered: an expression runs only on pieces that hold what it
    // needs to record anything; every_rule: each runs on every piece (the
    // plain form, which tests and the benchmark compare with).
    enum class scan_e {
      prefiltered,
      every_rule,
    };

    export_log_sanitizer_t() = default;
    explicit export_log_sanitizer_t(scan_e scan): scan_ {scan} {}

    // Works line by line; a long line goes in windows of 4 KiB that
    // overlap, each cut where no match is, so that a value across a window
    // edge is still replaced.
    std::string sanitize(const std::string &text);

  private:
    // Appends the sanitised text up to a cut and returns the cut: the
    // window's end when `whole`, else a point no match spans.
    std::size_t sanitize_window(const std::string &text, bool whole, std::string &out);

    scan_e scan_ = scan_e::prefiltered;

    std::unordered_map<std::string, std::string> placeholders_;
    std::uint64_t next_ = 1;
  };

  struct ZipDataEntry {
    std::string name;
    std::string data;
    std::optional<std::filesystem::file_time_type> mtime;
  };

  // The archive; entries in the order given. Empty when an entry or the
  // archive would pass the format's 32-bit sizes or 65535 entries.
  std::string build_zip_from_entries(const std::vector<ZipDataEntry> &entries);

  // Raw deflate (no zlib header) of data into out.
  bool deflate_raw(std::string_view data, std::string &out);

  void append_u32(std::string &out, std::uint32_t value);

}  // namespace log_export
