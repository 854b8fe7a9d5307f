// Application covers and icons for the console.
#include "confighttp/cover_endpoints.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/detail/text.h"
#include "confighttp/json_fields.h"
#include "confighttp/static_files.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "platform/linux/catalog/artwork_codecs.h"
#include "proc/images.h"

namespace confighttp {

  namespace fs = std::filesystem;

  namespace {

    using json = nlohmann::json;

    // What the cover and icon lookups need of one application.
    struct cover_source_t {
      std::string image_path;
      std::string playnite_id;
      std::string playnite_icon_path;
    };

    // The list file parsed down to its cover sources, by uuid (the first
    // application of a uuid wins); null when the file is no usable list.
    using cover_index_t = std::unordered_map<std::string, cover_source_t>;

    // Identity of one version of the list file. The writers replace it by
    // rename, so a new list is a new inode; size and times catch an editor
    // that rewrites in place.
    struct file_identity_t {
      dev_t device = 0;
      ino_t inode = 0;
      off_t size = 0;
      std::int64_t mtime_ns = 0;
      std::int64_t ctime_ns = 0;
      bool operator==(const file_identity_t &) const = default;
    };

    struct cover_index_cache_t {
      std::mutex mutex;
      std::string path;  // guarded by mutex
      std::optional<file_identity_t> identity;  // guarded by mutex
      std::shared_ptr<const cover_index_t> index;  // guarded by mutex
    };

    cover_index_cache_t &cover_cache() {
      static cover_index_cache_t cache;
      return cache;
    }

    std::string apps_path_for_covers() {
      std::shared_lock lock {config::config_lock};
      return config::stream.file_apps;
    }

    std::string text_member(const json &entry, const char *key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string {};
    }

    std::shared_ptr<const cover_index_t> build_cover_index(const std::string &text) {
      const auto doc = json::parse(text, nullptr, false);
      if (!doc.is_object() || !doc.contains("apps") || !doc["apps"].is_array()) {
        return nullptr;
      }
      auto index = std::make_shared<cover_index_t>();
      for (const auto &entry : doc["apps"]) {
        if (!entry.is_object() || !entry.contains("uuid") || !entry["uuid"].is_string()) {
          continue;
        }
        index->try_emplace(entry["uuid"].get<std::string>(),
                           cover_source_t {text_member(entry, "image-path"), text_member(entry, "playnite-id"), text_member(entry, "playnite-icon-path")});
      }
      return index;
    }

    // The parsed list, from the cache while the file is the same one.
    std::shared_ptr<const cover_index_t> cover_index(const std::string &path) {
      auto &cache = cover_cache();
      struct stat st {};
      std::optional<file_identity_t> identity;
      if (::stat(path.c_str(), &st) == 0) {
        identity = file_identity_t {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                                    st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
        std::lock_guard lock {cache.mutex};
        if (cache.identity && *cache.identity == *identity && cache.path == path) {
          return cache.index;
        }
      }
      auto index = build_cover_index(file_handler::read_file(path));
      if (identity) {
        std::lock_guard lock {cache.mutex};
        cache.path = path;
        cache.identity = identity;
        cache.index = index;
      }
      return index;
    }

    std::optional<cover_source_t> find_cover_source(const std::string &uuid) {
      const auto index = cover_index(apps_path_for_covers());
      if (!index) {
        return std::nullopt;
      }
      auto it = index->find(uuid);
      if (it == index->end()) {
        return std::nullopt;
      }
      return it->second;
    }

    // A cover the browser sends itself ("data": base64), for pictures that
    // are on the user's machine rather than on the image host. Empty:
    // not base64, or larger than a cover may be.
    std::string decode_cover_data(std::string_view text) {
      if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > max_cover_bytes) {
        return {};
      }
      std::string out(text.size() / 4 * 3, '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(text.data()),
                                    static_cast<int>(text.size()));
      if (n < 0) {
        return {};
      }
      // The block decoder counts padding as data.
      const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
      out.resize(static_cast<std::size_t>(n) - padding);
      return out;
    }

    fs::path covers_folder() {
      return platf::application_data_dir() / "covers";
    }

    std::string trim_blanks(const std::string &text) {
      constexpr const char *blanks = " \t\n\v\f\r";
      const auto first = text.find_first_not_of(blanks);
      if (first == std::string::npos) {
        return {};
      }
      return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    }

    void remove_quietly(const std::string &path) {
      if (!path.empty()) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    }

    bool is_regular(const fs::path &path) {
      std::error_code ec;
      return fs::is_regular_file(path, ec);
    }

    void answer_image(const response_ptr &response, const std::string &bytes, const std::string &type, bool cacheable) {
      headers_t headers;
      headers.emplace("Content-Type", type);
      if (cacheable) {
        headers.emplace("Cache-Control", "private, max-age=300");
      }
      headers.emplace("X-Frame-Options", "DENY");
      headers.emplace("Content-Security-Policy", "frame-ancestors 'none';");
      response->write(200, bytes, headers);
    }

    void init_curl_for_covers() {
      static std::once_flag once;
      std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::atexit(curl_global_cleanup);
      });
    }

    struct cover_download_t {
      std::FILE *file = nullptr;
      std::size_t written = 0;
    };

    std::size_t write_cover_bytes(char *data, std::size_t size, std::size_t count, void *user) {
      auto *download = static_cast<cover_download_t *>(user);
      const std::size_t n = size * count;
      if (download->written + n > max_cover_bytes) {
        return 0;  // over the cap: the transfer ends with a write error
      }
      if (std::fwrite(data, 1, n, download->file) != n) {
        return 0;
      }
      download->written += n;
      return n;
    }

    struct cover_settings_t {
      std::string host;
      std::string ca_file;
      long timeout_ms = 30000;
    };

    cover_settings_t cover_settings() {
      std::shared_lock lock {config::config_lock};
      return {config::marrowby.cover_image_host, config::marrowby.cover_ca_file,
              static_cast<long>(config::marrowby.cover_download_timeout_seconds) * 1000L};
    }

    // Host and scheme of a URL through libcurl's parser; empty when it does
    // not parse.
    std::pair<std::string, std::string> url_host_and_scheme(const std::string &url) {
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle {curl_url(), curl_url_cleanup};
      if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
      }
      std::pair<std::string, std::string> result;
      char *part = nullptr;
      if (curl_url_get(handle.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
        result.first = part;
        curl_free(part);
      }
      part = nullptr;
      if (curl_url_get(handle.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) {
        result.second = detail::lower_ascii(part);
        curl_free(part);
      }
      return result;
    }

    // Unique within the host's life and across its restarts.
    std::string staging_suffix() {
      static std::atomic<std::uint64_t> counter {0};
      return std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    }

    bool download_cover(const std::string &url, const std::string &target, const cover_settings_t &settings) {
      std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl {curl_easy_init(), curl_easy_cleanup};
      if (!curl) {
        QM_LOG(error) << "Couldn't create CURL instance";
        return false;
      }
      const auto folder = fs::path {target}.parent_path();
      if (!file_handler::ensure_directory(folder.string())) {
        QM_LOG(error) << "Couldn't create directory [" << folder.string() << "]";
        return false;
      }
      std::unique_ptr<std::FILE, decltype(&std::fclose)> file {std::fopen(target.c_str(), "wb"), std::fclose};
      if (!file) {
        QM_LOG(error) << "Couldn't open [" << target << "]";
        return false;
      }
      cover_download_t download {file.get()};
      auto *h = curl.get();
      curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
      if (!settings.ca_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file.c_str());
      }
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(settings.timeout_ms, 10000L));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings.timeout_ms);
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_cover_bytes));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cover_bytes);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);
      const auto code = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // Redirects are not followed: a 3xx answer is no image.
      if (code != CURLE_OK || status < 200 || status > 299) {
        QM_LOG(error) << "Couldn't download [" << url << ", code:" << code << "]";
        return false;
      }
      return true;
    }

    // The places the console's lookup tries for an image path, in order,
    // each once (compared in lexically normal form).
    class cover_candidates_t {
    public:
      void add(const fs::path &path) {
        if (path.empty()) {
          return;
        }
        auto normal = path.lexically_normal();
        if (seen_.insert(normal.string()).second) {
          list_.push_back(std::move(normal));
        }
      }

      // The image path itself, then relative to the list's folder, the
      // packaged pictures (the clients' too, proc::resolve_app_image) and
      // the covers folder.
      void add_image_path(const std::string &image_path) {
        const auto trimmed = trim_blanks(image_path);
        if (trimmed.empty()) {
          return;
        }
        const fs::path shared_data_folder {proc::shared_data_dir()};
        const fs::path list_folder = fs::path {apps_path_for_covers()}.parent_path();
        const fs::path covers = covers_folder();
        std::string normalised = trimmed;
        std::replace(normalised.begin(), normalised.end(), '\\', '/');
        add(trimmed);
        if (fs::path {trimmed}.has_root_directory()) {
          return;
        }
        if (normalised.starts_with("./")) {
          add(list_folder / normalised.substr(2));
          add(shared_data_folder / normalised.substr(2));
        }
        add(list_folder / trimmed);
        add(shared_data_folder / trimmed);
        if (normalised.starts_with("covers/")) {
          add(covers / normalised.substr(7));
        }
        if (normalised.starts_with("./covers/")) {
          add(covers / normalised.substr(9));
        }
      }

      std::optional<fs::path> first_regular() const {
        for (const auto &candidate : list_) {
          if (is_regular(candidate)) {
            return candidate;
          }
        }
        return std::nullopt;
      }

    private:
      std::vector<fs::path> list_;
      std::set<std::string> seen_;
    };

  }  // namespace

  bool has_image_signature(std::string_view bytes) {
    const auto starts = [&](std::string_view prefix) {
      return bytes.substr(0, prefix.size()) == prefix;
    };
    using namespace std::string_view_literals;
    if (starts("\x89PNG\r\n\x1a\n"sv) || starts("\xff\xd8\xff"sv) || starts("GIF87a"sv) || starts("GIF89a"sv) ||
        starts("\x00\x00\x01\x00"sv)) {
      return true;
    }
    if (bytes.size() >= 12 && starts("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv) {
      return true;
    }
    // SVG is text: an XML declaration or the svg element after blanks (and
    // a byte-order mark), with the svg element near the start.
    auto text = bytes.substr(0, 4096);
    if (text.starts_with("\xef\xbb\xbf"sv)) {
      text.remove_prefix(3);
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      return false;
    }
    text.remove_prefix(first);
    return (text.starts_with("<svg"sv) || text.starts_with("<?xml"sv)) && text.find("<svg") != std::string_view::npos;
  }

  std::optional<std::string> load_image_file(const fs::path &path) {
    auto bytes = file_handler::read_regular_file(path, max_cover_bytes);
    if (!bytes || !has_image_signature(*bytes)) {
      return std::nullopt;
    }
    return bytes;
  }

  std::string download_extension(const std::string &url) {
    std::string text = url.substr(0, url.find_first_of("?#"));
    if (text.empty()) {
      return ".img";
    }
    if (const auto slash = text.rfind('/'); slash != std::string::npos) {
      text = text.substr(slash + 1);
    }
    const auto dot = text.rfind('.');
    if (text.empty() || dot == std::string::npos || text.size() - dot > 8) {
      return ".img";
    }
    return detail::lower_ascii(text.substr(dot));
  }

  std::optional<fs::path> resolve_cover_path_for_uuid(const std::string &uuid) {
    try {
      const auto source = find_cover_source(uuid);
      if (!source) {
        return std::nullopt;
      }
      cover_candidates_t candidates;
      candidates.add_image_path(source->image_path);
      const fs::path covers = covers_folder();
      for (const char *extension : {".png", ".jpg", ".jpeg", ".webp"}) {
        candidates.add(covers / (uuid + extension));
      }
      if (!source->playnite_id.empty()) {
        candidates.add(covers / ("playnite_" + source->playnite_id + ".png"));
      }
      if (auto found = candidates.first_regular()) {
        return found;
      }
      const auto fallback = fs::path {proc::shared_data_dir()} / "box.png";
      if (is_regular(fallback)) {
        return fallback;
      }
    } catch (const std::exception &e) {
      QM_LOG(warning) << "resolve_cover_path_for_uuid: failed for uuid '" << escape_for_log(uuid) << "': " << e.what();
    } catch (...) {
      QM_LOG(warning) << "resolve_cover_path_for_uuid: failed for uuid '" << escape_for_log(uuid) << "': unknown error";
    }
    return std::nullopt;
  }

  bool cover_path_names_file(const std::string &image_path) {
    try {
      cover_candidates_t candidates;
      candidates.add_image_path(image_path);
      return candidates.first_regular().has_value() || proc::resolve_app_image(trim_blanks(image_path)) != proc::default_image_path();
    } catch (const std::exception &e) {
      QM_LOG(warning) << "cover_path_names_file: " << e.what();
      return false;
    }
  }

  std::int64_t cover_version_for_uuid(const std::string &uuid) {
    const auto path = resolve_cover_path_for_uuid(uuid);
    return path ? file_last_write_time(path->string()) : 0;
  }

  void GetAppCover(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    if (request->path_match.size() < 2 || request->path_match[1].empty()) {
      bad_request(response, "Application uuid required");
      return;
    }
    const auto path = resolve_cover_path_for_uuid(request->path_match[1]);
    if (!path) {
      not_found(response, "Not Found");
      return;
    }
    // Only a real image leaves the host, whatever the list names.
    const auto bytes = load_image_file(*path);
    if (!bytes) {
      not_found(response, "Not Found");
      return;
    }
    auto extension = path->extension().string();
    if (!extension.empty()) {
      extension.erase(0, 1);
    }
    const auto &types = mime_types();
    const auto type = types.find(detail::lower_ascii(extension));
    answer_image(response, *bytes, type != types.end() ? type->second : "image/png", true);
  }

  void GetAppIcon(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    if (request->path_match.size() < 2 || request->path_match[1].empty()) {
      bad_request(response, "Missing application uuid");
      return;
    }
    try {
      const auto source = find_cover_source(request->path_match[1]);
      if (!source || source->playnite_icon_path.empty()) {
        not_found(response, "Not Found");
        return;
      }
      const fs::path icon {source->playnite_icon_path};
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(icon, ec)) && !fs::exists(icon, ec)) {
        not_found(response, "Not Found");
        return;
      }
      if (::access(icon.c_str(), R_OK) != 0) {
        bad_request(response, "Unable to read application icon");
        return;
      }
      const auto bytes = load_image_file(icon);
      if (!bytes) {
        not_found(response, "Not Found");
        return;
      }
      answer_image(response, *bytes, "image/png", false);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "GetAppIcon: " << e.what();
      bad_request(response, e.what());
    }
  }

  void UploadCover(response_ptr response, request_ptr request) {
    if (!check_content_type(response, request, "application/json") || !require_auth(response, request)) {
      return;
    }
    try {
      const auto body = json::parse(request->body);
      const auto key = body.value("key", std::string {});
      const auto url = body.value("url", std::string {});
      if (key.empty()) {
        bad_request(response, "Cover key is required");
        return;
      }
      const std::string folder = platf::application_data_dir().string() + "/covers/";
      file_handler::ensure_directory(folder);
      init_curl_for_covers();
      std::string encoded;
      {
        std::unique_ptr<char, decltype(&curl_free)> escaped {curl_easy_escape(nullptr, key.c_str(), static_cast<int>(key.size())), curl_free};
        if (!escaped) {
          bad_request(response, "Failed to download cover");
          return;
        }
        encoded = escaped.get();
      }
      const std::string stored = folder + encoded + ".png";
      // Each request stages under a name of its own: two uploads of one key
      // never read, check or rename each other's bytes.
      const std::string staging = folder + encoded + "_src-" + staging_suffix();
      std::string source_file;
      if (!url.empty()) {
        const auto settings = cover_settings();
        const auto [host, scheme] = url_host_and_scheme(url);
        if (host != settings.host) {
          bad_request(response, "Only " + settings.host + " is allowed");
          return;
        }
        if (scheme != "https") {
          bad_request(response, "Only https cover downloads are allowed");
          return;
        }
        source_file = staging + download_extension(url);
        if (!download_cover(url, source_file, settings)) {
          remove_quietly(source_file);
          bad_request(response, "Failed to download cover");
          return;
        }
      }
      if (url.empty()) {
        if (const auto data = body.value("data", std::string {}); !data.empty()) {
          const auto bytes = decode_cover_data(data);
          if (bytes.empty()) {
            bad_request(response, "Invalid cover data");
            return;
          }
          source_file = staging + ".png";
          if (file_handler::write_file_atomic(source_file, bytes) != 0) {
            remove_quietly(source_file);
            bad_request(response, "Failed to store cover");
            return;
          }
        }
      }
      std::optional<std::string> downloaded;
      if (!source_file.empty()) {
        downloaded = file_handler::read_regular_file(source_file, max_cover_bytes);
      }
      if (!downloaded || !downloaded->starts_with(std::string_view {"\x89PNG\r\n\x1a\n", 8})) {
        remove_quietly(source_file);
        bad_request(response, "Cover must be PNG on this platform");
        return;
      }
      // Clients get the file as it is: its declared size and its chunks are
      // checked as those of a Steam cover are.
      if (!platf::steam::artwork::convert_bytes_to_png(".png", platf::steam::artwork::bytes_t(downloaded->begin(), downloaded->end()))) {
        remove_quietly(source_file);
        bad_request(response, "Cover image is damaged or larger than " + std::to_string(platf::steam::artwork::max_image_side) + " pixels a side");
        return;
      }
      std::error_code ec;
      fs::rename(source_file, stored, ec);
      if (ec) {
        fs::copy_file(source_file, stored, fs::copy_options::overwrite_existing, ec);
        std::error_code ignored;
        fs::remove(source_file, ignored);
        if (ec) {
          bad_request(response, "Failed to convert cover to PNG");
          return;
        }
      }
      // Named as the application list takes it, not where the host keeps it.
      send_json(response, {{"status", true}, {"path", "covers/" + encoded + ".png"}});
    } catch (const std::exception &e) {
      QM_LOG(warning) << "UploadCover: " << e.what();
      bad_request(response, e.what());
    }
  }

}  // namespace confighttp
