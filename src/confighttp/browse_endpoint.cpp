// The console's folder browser: one folder's subfolders and chosen files.
#include "confighttp/browse_endpoint.h"

#include <algorithm>
#include <filesystem>

#include "confighttp/auth.h"

namespace confighttp {

  namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;

    // A name that JSON cannot carry (not UTF-8) is left out of the listing
    // instead of failing the whole folder.
    bool utf8_text(const std::string &text) {
      try {
        [[maybe_unused]] auto dumped = json(text).dump();
        return true;
      } catch (const json::exception &) {
        return false;
      }
    }

    std::string ascii_lowered(const std::string &text) {
      std::string out = text;
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      });
      return out;
    }

    bool listed_kind(const fs::file_status &status, const std::string &type) {
      if (type == "any") {
        return true;
      }
      if (!fs::is_regular_file(status)) {
        return false;
      }
      if (type == "file") {
        return true;
      }
      if (type == "executable") {
        const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        return (status.permissions() & exec) != fs::perms::none;
      }
      return false;
    }

  }  // namespace

  bool browse_entry_less(const json &a, const json &b) {
    const bool a_dir = a.value("type", "") == "directory";
    const bool b_dir = b.value("type", "") == "directory";
    if (a_dir != b_dir) {
      return a_dir;
    }
    return ascii_lowered(a.value("name", "")) < ascii_lowered(b.value("name", ""));
  }

  void BrowseDirectory(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    try {
      const auto query = request->parse_query_string();
      std::string path_text = "/";
      if (auto it = query.find("path"); it != query.end() && !it->second.empty()) {
        path_text = it->second;
      }
      std::string type = "any";
      if (auto it = query.find("type"); it != query.end()) {
        type = it->second;
      }
      fs::path path {path_text};
      if (fs::is_regular_file(fs::status(path))) {
        path = path.parent_path();
      }
      while (!path.empty() && !fs::exists(path)) {
        path = path.parent_path();
      }
      if (path.empty() || !fs::is_directory(path)) {
        bad_request(response, "Directory does not exist");
        return;
      }
      std::vector<json> entries;
      std::error_code ec;
      fs::directory_iterator it {path, fs::directory_options::skip_permission_denied, ec};
      for (; !ec && it != fs::directory_iterator {}; it.increment(ec)) {
        std::error_code status_error;
        const auto status = it->status(status_error);
        if (status_error) {
          continue;
        }
        const bool folder = fs::is_directory(status);
        const std::string name = it->path().filename().string();
        if ((folder || listed_kind(status, type)) && utf8_text(name) && utf8_text(it->path().string())) {
          entries.push_back({{"name", name}, {"path", it->path().string()}, {"type", folder ? "directory" : "file"}});
        }
      }
      std::sort(entries.begin(), entries.end(), browse_entry_less);
      const fs::path parent = path.parent_path();
      send_json(response, {{"path", path.string()}, {"parent", parent.empty() ? path.string() : parent.string()}, {"entries", entries}});
    } catch (const std::exception &e) {
      bad_request(response, e.what());
    }
  }

}  // namespace confighttp
