// The log view and the export of the retained logs as a sanitised ZIP.
#include "confighttp/handlers.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include "confighttp/auth.h"
#include "confighttp/log_export.h"
#include "foundation/file_handler.h"
#include "foundation/log_file.h"
#include "foundation/logging.h"

namespace confighttp {

  namespace {

    namespace fs = std::filesystem;

    constexpr std::size_t max_runs = 30;
    constexpr std::size_t max_files = 32;
    constexpr std::uintmax_t max_total_bytes = 64ull * 1024 * 1024;
    constexpr std::uint64_t max_tail_lines = 10000;

    headers_t plain_headers(const char *type) {
      headers_t headers;
      headers.emplace("Content-Type", type);
      headers.emplace("X-Frame-Options", "DENY");
      headers.emplace("Content-Security-Policy", "frame-ancestors 'none';");
      return headers;
    }

    std::string current_log_path() {
      if (!logging::session_logs_ready.load()) {
        return {};
      }
      return logging::session_log_file.string();
    }

    std::string tail_lines(std::string text, std::uint64_t wanted) {
      if (wanted == 0 || text.empty()) {
        return text;
      }
      std::size_t end = text.size();
      if (text.back() == '\n') {
        --end;
      }
      std::uint64_t found = 0;
      while (end > 0) {
        const auto at = text.rfind('\n', end - 1);
        if (at == std::string::npos) {
          return text;
        }
        if (++found == wanted) {
          return text.substr(at + 1);
        }
        end = at;
      }
      return text;
    }

  }  // namespace

  void GetLogs(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto path = current_log_path();
    std::string text = path.empty() ? std::string {} : file_handler::read_file(path);
    const auto query = request->parse_query_string();
    if (const auto it = query.find("tail"); it != query.end()) {
      std::uint64_t n = 0;
      const auto &value = it->second;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc {} && end == value.data() + value.size()) {
        text = tail_lines(std::move(text), std::min(n, max_tail_lines));
      }
    }
    response->write(200, text, plain_headers("text/plain"));
  }

  void ExportLogs(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    logging::flush();

    std::vector<fs::path> candidates;
    if (logging::session_logs_ready.load()) {
      std::map<std::string, std::vector<fs::path>> runs;
      for (const auto &entry : logging::list_session_logs(logging::session_log_directory, logging::session_log_prefix)) {
        runs[entry.session_key].push_back(entry.path);
      }
      std::size_t skip = runs.size() > max_runs ? runs.size() - max_runs : 0;
      for (const auto &[key, paths] : runs) {
        if (skip > 0) {
          --skip;
          continue;
        }
        candidates.insert(candidates.end(), paths.begin(), paths.end());
      }
    } else if (const auto path = current_log_path(); !path.empty()) {
      candidates.emplace_back(path);
    }

    std::vector<std::pair<fs::file_time_type, fs::path>> dated;
    for (const auto &path : candidates) {
      std::error_code ec;
      const auto time = fs::last_write_time(path, ec);
      if (!ec) {
        dated.emplace_back(time, path);
      }
    }
    std::sort(dated.begin(), dated.end(), [](const auto &a, const auto &b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });

    log_export::export_log_sanitizer_t sanitizer;
    std::vector<log_export::ZipDataEntry> entries;
    std::uintmax_t total = 0;
    for (const auto &[time, path] : dated) {
      if (entries.size() >= max_files || total >= max_total_bytes) {
        break;
      }
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) {
        continue;
      }
      const auto size = fs::file_size(path, ec);
      if (ec || size > max_total_bytes - total) {
        continue;
      }
      std::ifstream in {path, std::ios::binary};
      if (!in) {
        continue;
      }
      std::string text(static_cast<std::size_t>(size), '\0');
      in.read(text.data(), static_cast<std::streamsize>(size));
      text.resize(static_cast<std::size_t>(in.gcount()));
      total += text.size();
      entries.push_back({path.filename().string(), sanitizer.sanitize(text), time});
    }
    if (entries.empty()) {
      bad_request(response, "No retained log files are available");
      return;
    }
    const auto archive = log_export::build_zip_from_entries(entries);
    if (archive.empty()) {
      bad_request(response, "The log archive would be too large");
      return;
    }
    auto headers = plain_headers("application/zip");
    headers.emplace("Content-Disposition", "attachment; filename=\"quillmere_logs.zip\"");
    headers.emplace("Cache-Control", "no-store");
    response->write(200, archive, headers);
  }

}  // namespace confighttp
