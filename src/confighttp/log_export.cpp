// Log sanitiser and ZIP writer of the log export.
#include "confighttp/log_export.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <regex>

#include <boost/asio/ip/address_v6.hpp>

#include "confighttp/detail/text.h"
#include "foundation/utility.h"

namespace log_export {

  namespace {

    // What one piece of text holds that the rules need before they can
    // record anything; gathered in one pass, so that the expressions run
    // only on the few lines that could give a replacement.
    struct piece_features_t {
      bool at_sign = false;
      bool double_colon = false;
      bool user_word = false;  // "user", any letter case
      bool users_word = false;  // "users", any letter case
      bool home_folder = false;  // "/home/" or "/users/", any letter case
      bool dotted_quad = false;  // 1-3 digits and '.', four times
      std::size_t colons = 0;
      std::size_t dashes = 0;
    };

    bool ascii_digit(char c) {
      return c >= '0' && c <= '9';
    }

    char fold_ascii_letter(char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }

    bool folded_text_at(std::string_view text, std::size_t at, std::string_view lower) {
      if (text.size() - at < lower.size()) {
        return false;
      }
      for (std::size_t i = 0; i < lower.size(); ++i) {
        if (fold_ascii_letter(text[at + i]) != lower[i]) {
          return false;
        }
      }
      return true;
    }

    // Digits 1 to 3 long at `at`, then a dot (for all but the last group).
    bool dotted_quad_at(std::string_view text, std::size_t at) {
      for (int part = 0; part < 4; ++part) {
        std::size_t digits = 0;
        while (at + digits < text.size() && ascii_digit(text[at + digits]) && digits < 4) {
          ++digits;
        }
        if (digits == 0) {
          return false;
        }
        if (part == 3) {
          return true;
        }
        if (digits > 3 || at + digits >= text.size() || text[at + digits] != '.') {
          return false;
        }
        at += digits + 1;
      }
      return false;
    }

    piece_features_t features_of(std::string_view text) {
      piece_features_t f;
      for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
          case '@':
            f.at_sign = true;
            break;
          case ':':
            ++f.colons;
            f.double_colon = f.double_colon || (i + 1 < text.size() && text[i + 1] == ':');
            break;
          case '-':
            ++f.dashes;
            break;
          case '/':
            f.home_folder = f.home_folder || folded_text_at(text, i, "/home/") || folded_text_at(text, i, "/users/");
            break;
          case 'u':
          case 'U':
            if (folded_text_at(text, i, "user")) {
              f.user_word = true;
              f.users_word = f.users_word || folded_text_at(text, i, "users");
            }
            break;
          default:
            if (!f.dotted_quad && ascii_digit(text[i]) && (i == 0 || !ascii_digit(text[i - 1]))) {
              // Only where a run of digits starts: a quad inside a longer
              // run starts within its last three digits.
              const auto run_end = text.find_first_not_of("0123456789", i);
              const auto end = run_end == std::string_view::npos ? text.size() : run_end;
              for (auto at = end > i + 3 ? end - 3 : i; at < end && !f.dotted_quad; ++at) {
                f.dotted_quad = dotted_quad_at(text, at);
              }
            }
            break;
        }
      }
      return f;
    }

    using prefilter_t = bool (*)(const piece_features_t &);

    struct rule_t {
      std::regex pattern;
      int group;
      const char *tag;
      int priority;
      bool ipv6_check;
      bool skip_system_accounts;
      // False when the piece cannot give this rule a replacement (the rule
      // then is not run: the result is the same).
      prefilter_t may_record;
    };

    const std::vector<rule_t> &rules() {
      static const std::vector<rule_t> compiled = [] {
        const auto icase = std::regex::ECMAScript | std::regex::icase;
        const auto plain = std::regex::ECMAScript;
        std::vector<rule_t> list;
        list.push_back({std::regex {R"((?:[A-Za-z]:[\\/]+Users[\\/]+)([^\\/,:;"'<>()[\]{}|]+))", icase}, 1, "USER", 10, false, false,
                        [](const piece_features_t &f) {
                          return f.users_word && f.colons > 0;
                        }});
        list.push_back({std::regex {R"((?:^|[^A-Za-z0-9_])/(?:home|Users)/([^/\s:,;"'<>()[\]{}|]+))", icase}, 1, "USER", 10, false, false,
                        [](const piece_features_t &f) {
                          return f.home_folder;
                        }});
        list.push_back({std::regex {R"(\b(?:username|user_name|user)\b\s*[:=]\s*["']([^"']+)["'])", icase}, 1, "USER", 0, false, true,
                        [](const piece_features_t &f) {
                          return f.user_word;
                        }});
        list.push_back({std::regex {R"(\b(?:username|user_name|user)\b\s*[:=]\s*([A-Za-z0-9._-]+))", icase}, 1, "USER", 0, false, true,
                        [](const piece_features_t &f) {
                          return f.user_word;
                        }});
        list.push_back({std::regex {R"((?:^|[^0-9A-Za-z])((?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])){3})(?:[^0-9A-Za-z]|$))", plain},
                        1, "IP", 20, false, false,
                        [](const piece_features_t &f) {
                          return f.dotted_quad;
                        }});
        // Only text with more than five colons or "::" passes the address
        // check, and a match lies within the piece.
        list.push_back({std::regex {R"((?:^|[^0-9A-Za-z:.])([0-9A-Fa-f:.]{2,})(?:[^0-9A-Za-z:.]|$))", plain}, 1, "IP", 20, true, false,
                        [](const piece_features_t &f) {
                          return f.double_colon || f.colons > 5;
                        }});
        list.push_back({std::regex {R"(\b([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5})\b)", plain}, 1, "MAC", 30, false, false,
                        [](const piece_features_t &f) {
                          return f.colons >= 5 || f.dashes >= 5;
                        }});
        list.push_back({std::regex {R"(\b[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+\b)", plain},
                        0, "EMAIL", 40, false, false,
                        [](const piece_features_t &f) {
                          return f.at_sign;
                        }});
        return list;
      }();
      return compiled;
    }

    bool is_system_account(std::string_view value) {
      std::string key;
      for (char c : value) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
          key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
      }
      static constexpr std::string_view accounts[] {"system", "localsystem", "root", "daemon", "unknown",
                                                    "nobody", "networkservice", "localservice", "www-data"};
      return std::find(std::begin(accounts), std::end(accounts), key) != std::end(accounts);
    }

    bool is_ipv6(std::string_view candidate) {
      const auto colons = std::count(candidate.begin(), candidate.end(), ':');
      if (colons <= 5 && candidate.find("::") == std::string_view::npos) {
        return false;
      }
      boost::system::error_code ec;
      boost::asio::ip::make_address_v6(std::string {candidate}, ec);
      return !ec;
    }

    struct replacement_t {
      std::size_t start;
      std::size_t end;
      int priority;
      std::string placeholder;
    };

    struct cd_entry_t {
      std::string name;
      std::uint32_t crc;
      std::uint32_t compressed;
      std::uint32_t uncompressed;
      std::uint16_t method;
      std::uint32_t offset;
      std::uint16_t time;
      std::uint16_t date;
    };

    void append_u16(std::string &out, std::uint16_t value) {
      out.push_back(static_cast<char>(value & 0xFF));
      out.push_back(static_cast<char>(value >> 8));
    }

    std::pair<std::uint16_t, std::uint16_t> dos_time_date(const std::optional<std::filesystem::file_time_type> &mtime) {
      std::time_t seconds;
      if (mtime) {
        const auto system = std::chrono::system_clock::now() + (*mtime - std::filesystem::file_time_type::clock::now());
        seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(system));
      } else {
        seconds = std::time(nullptr);
      }
      std::tm local {};
      localtime_r(&seconds, &local);
      const int year = std::clamp(local.tm_year + 1900, 1980, 2107);
      const auto time = static_cast<std::uint16_t>((local.tm_hour << 11) | ((local.tm_min << 5) & 0x7E0) | ((local.tm_sec / 2) & 0x1F));
      const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | (((local.tm_mon + 1) << 5) & 0x1E0) | (local.tm_mday & 0x1F));
      return {time, date};
    }

  }  // namespace

  std::size_t export_log_sanitizer_t::sanitize_window(const std::string &text, bool whole, std::string &out) {
    struct candidate_t {
      std::size_t match_start;  // with the context the expression needs before the value
      std::size_t start;
      std::size_t end;
      int priority;
      std::string key;
      const char *tag;
    };
    // Found rule by rule, so that numbering follows the rules' order.
    std::vector<candidate_t> candidates;
    const auto features = scan_ == scan_e::prefiltered ? features_of(text) : piece_features_t {};
    for (const auto &rule : rules()) {
      if (scan_ == scan_e::prefiltered && !rule.may_record(features)) {
        continue;
      }
      std::size_t position = 0;
      while (position <= text.size()) {
        std::smatch match;
        // Each search starts afresh at position: "^" may match there and
        // "\b" sees no character before it.
        const auto flags = std::regex_constants::match_default;
        if (!std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(position), text.cend(), match, rule.pattern, flags)) {
          break;
        }
        const auto &group = match[rule.group];
        std::size_t next;
        if (!group.matched) {
          next = position + static_cast<std::size_t>(match.position(0)) + 1;
        } else {
          const auto start = static_cast<std::size_t>(group.first - text.cbegin());
          const auto end = static_cast<std::size_t>(group.second - text.cbegin());
          next = end > start ? end : start + 1;
          const std::string candidate = group.str();
          bool keep = true;
          if (rule.ipv6_check && !is_ipv6(candidate.substr(0, candidate.find('%')))) {
            keep = false;
          }
          if (keep && rule.skip_system_accounts && is_system_account(candidate)) {
            keep = false;
          }
          if (keep) {
            std::string key = std::string {rule.tag} + ':' + candidate;
            if (std::string_view {rule.tag} != "USER") {
              key = confighttp::detail::lower_ascii(key);
            }
            const auto match_start = position + static_cast<std::size_t>(match.position(0));
            candidates.push_back({match_start, start, end, rule.priority, std::move(key), rule.tag});
          }
        }
        position = next;
      }
    }

    std::size_t cut = text.size();
    if (!whole) {
      // A quarter of the window is searched again by the next one; the cut
      // moves back until no match spans it.
      cut = text.size() - text.size() / 4;
      for (bool moved = true; moved;) {
        moved = false;
        for (const auto &c : candidates) {
          if (c.match_start < cut && c.end > cut) {
            cut = c.match_start;
            moved = true;
          }
        }
      }
      if (cut == 0) {
        // One match fills three quarters of the window: taken as it is.
        cut = text.size();
      }
    }

    std::vector<replacement_t> found;
    for (auto &c : candidates) {
      if (c.end > cut) {
        continue;  // found again by the next window
      }
      auto it = placeholders_.find(c.key);
      if (it == placeholders_.end()) {
        it = placeholders_.emplace(std::move(c.key), "<" + std::string {c.tag} + "_" + std::to_string(next_++) + ">").first;
      }
      found.push_back({c.start, c.end, c.priority, it->second});
    }
    std::sort(found.begin(), found.end(), [](const replacement_t &a, const replacement_t &b) {
      if (a.start != b.start) {
        return a.start < b.start;
      }
      if (a.end != b.end) {
        return a.end > b.end;
      }
      return a.priority < b.priority;
    });
    std::size_t cursor = 0;
    for (const auto &r : found) {
      if (r.start < cursor || r.end > cut) {
        continue;
      }
      out.append(text, cursor, r.start - cursor);
      out += r.placeholder;
      cursor = r.end;
    }
    out.append(text, cursor, cut - cursor);
    return cut;
  }

  std::string export_log_sanitizer_t::sanitize(const std::string &text) {
    // Line by line, and long lines in windows: the standard library's
    // regular expressions recurse per character, so a megabyte-long match
    // would exhaust the stack.
    constexpr std::size_t max_window = 4096;
    std::string out;
    out.reserve(text.size());
    std::size_t begin = 0;
    while (begin < text.size()) {
      auto line_end = text.find('\n', begin);
      line_end = line_end == std::string::npos ? text.size() : line_end + 1;
      const auto end = std::min(line_end, begin + max_window);
      begin += sanitize_window(text.substr(begin, end - begin), end == line_end, out);
    }
    return out;
  }

  void append_u32(std::string &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }

  bool deflate_raw(std::string_view data, std::string &out) {
    z_stream stream {};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      deflateEnd(&stream);
      return false;
    }
    out.clear();
    std::array<unsigned char, 16384> buffer;
    std::size_t offset = 0;
    int result = Z_OK;
    do {
      if (stream.avail_in == 0 && offset < data.size()) {
        const auto piece = std::min<std::size_t>(data.size() - offset, std::numeric_limits<uInt>::max());
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + offset));
        stream.avail_in = static_cast<uInt>(piece);
        offset += piece;
      }
      const int flush = offset >= data.size() ? Z_FINISH : Z_NO_FLUSH;
      stream.next_out = buffer.data();
      stream.avail_out = buffer.size();
      result = deflate(&stream, flush);
      if (result == Z_STREAM_ERROR) {
        deflateEnd(&stream);
        return false;
      }
      out.append(reinterpret_cast<const char *>(buffer.data()), buffer.size() - stream.avail_out);
    } while (result != Z_STREAM_END);
    deflateEnd(&stream);
    return true;
  }

  std::string build_zip_from_entries(const std::vector<ZipDataEntry> &entries) {
    constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
    if (entries.size() > 0xFFFF) {
      return {};
    }
    std::string out;
    std::vector<cd_entry_t> directory;
    for (const auto &entry : entries) {
      if (entry.data.size() >= max32 || entry.name.size() > 0xFFFF) {
        return {};
      }
      cd_entry_t record;
      record.name = entry.name;
      record.crc = util::crc32(entry.data);
      std::string compressed;
      const bool deflated = deflate_raw(entry.data, compressed) && compressed.size() < entry.data.size();
      const std::string &stored = deflated ? compressed : entry.data;
      record.method = deflated ? 8 : 0;
      record.compressed = static_cast<std::uint32_t>(stored.size());
      record.uncompressed = static_cast<std::uint32_t>(entry.data.size());
      std::tie(record.time, record.date) = dos_time_date(entry.mtime);
      if (out.size() + 30 + entry.name.size() + stored.size() >= max32) {
        return {};
      }
      record.offset = static_cast<std::uint32_t>(out.size());
      append_u32(out, 0x04034B50);
      append_u16(out, 20);
      append_u16(out, 0);
      append_u16(out, record.method);
      append_u16(out, record.time);
      append_u16(out, record.date);
      append_u32(out, record.crc);
      append_u32(out, record.compressed);
      append_u32(out, record.uncompressed);
      append_u16(out, static_cast<std::uint16_t>(entry.name.size()));
      append_u16(out, 0);
      out += entry.name;
      out += stored;
      directory.push_back(std::move(record));
    }
    const auto directory_offset = out.size();
    for (const auto &record : directory) {
      append_u32(out, 0x02014B50);
      append_u16(out, 20);
      append_u16(out, 20);
      append_u16(out, 0);
      append_u16(out, record.method);
      append_u16(out, record.time);
      append_u16(out, record.date);
      append_u32(out, record.crc);
      append_u32(out, record.compressed);
      append_u32(out, record.uncompressed);
      append_u16(out, static_cast<std::uint16_t>(record.name.size()));
      append_u16(out, 0);
      append_u16(out, 0);
      append_u16(out, 0);
      append_u16(out, 0);
      append_u32(out, 0);
      append_u32(out, record.offset);
      out += record.name;
    }
    if (out.size() + 22 >= max32) {
      return {};
    }
    const auto directory_size = out.size() - directory_offset;
    append_u32(out, 0x06054B50);
    append_u16(out, 0);
    append_u16(out, 0);
    append_u16(out, static_cast<std::uint16_t>(directory.size()));
    append_u16(out, static_cast<std::uint16_t>(directory.size()));
    append_u32(out, static_cast<std::uint32_t>(directory_size));
    append_u32(out, static_cast<std::uint32_t>(directory_offset));
    append_u16(out, 0);
    return out;
  }

}  // namespace log_export
