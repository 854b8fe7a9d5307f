// Cover-art cache: atomic files, the store download, broker artwork and the
// per-game cover choice.
#include "platform/linux/catalog/cover_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>

#include "foundation/logging.h"
#include "platform/linux/catalog/provider_scan.h"

namespace platf::steam::artwork {

  namespace fs = std::filesystem;

  namespace {

    std::mutex store_mutex;
    std::string store_base = default_store_base_url;  // guarded by store_mutex
    std::string store_ca_file;  // guarded by store_mutex

    void init_curl_for_artwork() {
      static std::once_flag once;
      std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::atexit(curl_global_cleanup);
      });
    }

    struct download_body_t {
      bytes_t bytes;
      bool overflow = false;
    };

    std::size_t append_body(char *data, std::size_t size, std::size_t count, void *user) {
      auto *body = static_cast<download_body_t *>(user);
      std::size_t n = size * count;
      if (body->bytes.size() + n > fetch_limit) {
        body->overflow = true;
        return 0;
      }
      body->bytes.insert(body->bytes.end(), data, data + n);
      return n;
    }

    bool png_file_exists(const fs::path &path) {
      return regular_file_exists(path) && has_png_signature(path);
    }

    std::string first_line(const fs::path &path) {
      std::ifstream in {path};
      std::string line;
      if (in) {
        std::getline(in, line);
      }
      return line;
    }

    // One stat gives the kind, size and time: a warm pass runs this for
    // every game, so the separate std::filesystem queries cost too much.
    std::optional<source_fingerprint_t> fingerprint_source(const fs::path &source) {
      struct stat st {};
      if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
      }
      source_fingerprint_t fp;
      std::error_code ec;
      fs::path canonical = fs::canonical(source, ec);
      if (ec) {
        canonical = fs::absolute(source, ec);
        if (ec) {
          return std::nullopt;
        }
      }
      fp.path = canonical.string();
      fp.size = static_cast<std::uint64_t>(st.st_size);
      // The count std::filesystem::last_write_time would give.
      const std::chrono::sys_time<std::chrono::nanoseconds> modified {std::chrono::seconds {st.st_mtim.tv_sec} +
                                                                      std::chrono::nanoseconds {st.st_mtim.tv_nsec}};
      fp.mtime = std::chrono::file_clock::from_sys(modified).time_since_epoch().count();
      return fp;
    }

    bool meta_matches(const fs::path &meta, const source_fingerprint_t &fp) {
      std::ifstream in {meta};
      if (!in) {
        return false;
      }
      std::string stored_path;
      std::uint64_t size = 0;
      std::int64_t mtime = 0;
      bool have_size = false;
      bool have_mtime = false;
      std::string line;
      try {
        while (std::getline(in, line)) {
          auto eq = line.find('=');
          if (eq == std::string::npos) {
            continue;
          }
          std::string key = line.substr(0, eq);
          std::string value = line.substr(eq + 1);
          std::size_t used = 0;
          if (key == "path") {
            stored_path = value;
          } else if (key == "size") {
            if (value.empty() || value[0] == '-') {
              return false;
            }
            size = std::stoull(value, &used);
            have_size = used == value.size();
            if (!have_size) {
              return false;
            }
          } else if (key == "mtime") {
            mtime = std::stoll(value, &used);
            have_mtime = used == value.size();
            if (!have_mtime) {
              return false;
            }
          }
        }
      } catch (const std::exception &) {
        return false;
      }
      return !stored_path.empty() && stored_path == fp.path && have_size && size == fp.size && have_mtime && mtime == fp.mtime;
    }

    void write_meta(const fs::path &meta, const source_fingerprint_t &fp) {
      fs::path temporary = meta.string() + ".tmp." + unique_suffix();
      std::error_code ec;
      {
        std::ofstream out {temporary, std::ios::binary | std::ios::trunc};
        if (!out) {
          return;
        }
        out << "version=1\npath=" << fp.path << "\nsize=" << fp.size << "\nmtime=" << fp.mtime << '\n';
        out.flush();
        if (!out) {
          out.close();
          fs::remove(temporary, ec);
          return;
        }
      }
      fs::rename(temporary, meta, ec);
      if (ec) {
        fs::remove(temporary, ec);
      }
    }

    bool big_enough(const std::optional<dimensions_t> &size) {
      return size && size->first >= min_cover_width && size->second >= min_cover_height;
    }

    // The store portrait, downloaded when it is missing and no recent
    // failure holds the download back; empty when there is none.
    fs::path store_portrait(const fs::path &data_dir, std::uint32_t app_id, const fetcher_t &fetcher) {
      std::string id = std::to_string(app_id);
      fs::path portrait = data_dir / "covers" / ("steam_" + id + "_600x900_2x.jpg");
      fs::path marker = portrait.string() + ".failed";
      std::error_code ec;
      fs::create_directories(portrait.parent_path(), ec);
      if (regular_file_exists(portrait) && big_enough(file_dimensions(portrait))) {
        return portrait;
      }
      if (regular_file_exists(marker)) {
        auto written = fs::last_write_time(marker, ec);
        if (!ec) {
          auto now = fs::file_time_type::clock::now();
          if (written <= now && now - written < std::chrono::seconds {failed_retry_seconds}) {
            return {};
          }
        }
      }
      std::string url = store_base_url() + "/store_item_assets/steam/apps/" + id + "/library_600x900_2x.jpg";
      std::optional<bytes_t> bytes = fetcher ? fetcher(url) : download(url);
      if (!bytes || bytes->empty() || bytes->size() > fetch_limit) {
        mark_failed(marker);
        return {};
      }
      fs::path staging = portrait.string() + ".download." + unique_suffix();
      if (!write_file_atomically(staging, *bytes)) {
        mark_failed(marker);
        return {};
      }
      bytes_t staged = read_file_bytes(staging);
      bool valid = !(image_type(staging, staged) == image_kind_e::png && !png_complete(staged));
      if (valid) {
        auto png = convert_bytes_to_png(staging, staged);
        valid = png && big_enough(png_dimensions(*png));
      }
      if (valid) {
        fs::rename(staging, portrait, ec);
        if (!ec) {
          fs::remove(marker, ec);
          return portrait;
        }
      }
      fs::remove(staging, ec);
      mark_failed(marker);
      return {};
    }

    bool complete_png_file(const fs::path &path) {
      return regular_file_exists(path) && png_complete(read_file_bytes(path));
    }

  }  // namespace

  void set_store_source(const std::string &base_url, const std::string &ca_file) {
    std::lock_guard lock {store_mutex};
    store_base = base_url.empty() ? std::string {default_store_base_url} : base_url;
    while (!store_base.empty() && store_base.back() == '/') {
      store_base.pop_back();
    }
    store_ca_file = ca_file;
  }

  std::string store_base_url() {
    std::lock_guard lock {store_mutex};
    return store_base;
  }

  fs::path cover_path(const fs::path &data_dir, std::uint32_t app_id) {
    return data_dir / "covers" / ("steam_" + std::to_string(app_id) + ".png");
  }

  fs::path meta_path(const fs::path &path) {
    return fs::path {path.string() + ".meta"};
  }

  std::string unique_suffix() {
    auto count = std::chrono::steady_clock::now().time_since_epoch().count();
    std::size_t thread = std::hash<std::thread::id> {}(std::this_thread::get_id());
    return std::to_string(count) + "." + std::to_string(static_cast<std::uint64_t>(thread));
  }

  bool write_file_atomically(const fs::path &target, const bytes_t &bytes) {
    fs::path temporary = target.string() + ".tmp." + unique_suffix();
    std::error_code ec;
    {
      std::ofstream out {temporary, std::ios::binary | std::ios::trunc};
      if (!out) {
        return false;
      }
      out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      out.flush();
      if (!out) {
        out.close();
        fs::remove(temporary, ec);
        return false;
      }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
      fs::remove(temporary, ec);
      return false;
    }
    return true;
  }

  void mark_failed(const fs::path &marker) {
    write_file_atomically(marker, bytes_t {'1'});
  }

  bool regular_file_exists(const fs::path &path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
  }

  std::optional<bytes_t> download(const std::string &url) {
    init_curl_for_artwork();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl {curl_easy_init(), curl_easy_cleanup};
    if (!curl) {
      return std::nullopt;
    }
    std::string ca_file;
    {
      std::lock_guard lock {store_mutex};
      ca_file = store_ca_file;
    }
    download_body_t body;
    CURL *h = curl.get();
    QM_LOG(debug) << "Steam cover download: " << url;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 5L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillmere-Steam-Artwork/1.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || body.overflow || status < 200 || status > 299 || body.bytes.empty()) {
      return std::nullopt;
    }
    return std::move(body.bytes);
  }

  fs::path fetch_session_artwork(const std::string &provider, std::uint64_t id, const std::string &source_key, const fs::path &output,
                                 const fetcher_t &fetcher) {
    if (source_key.empty() || id == 0 || (provider != "steam" && provider != "lutris")) {
      return {};
    }
    fs::path side = output.string() + ".session-meta";
    if (first_line(side) == source_key && png_file_exists(output)) {
      return output;
    }
    std::string word = "provider-" + provider + "-artwork:" + std::to_string(id);
    std::optional<bytes_t> bytes;
    if (fetcher) {
      bytes = fetcher(word);
    } else if (auto out = provider_scan::run_session_exec(provider_scan::session_exec_program(), word, 15000, fetch_limit)) {
      bytes = bytes_t(out->begin(), out->end());
    }
    if (bytes && bytes->size() <= fetch_limit && png_complete(*bytes)) {
      auto size = png_dimensions(*bytes);
      if (size && size->first <= broker_max_side && size->second <= broker_max_side) {
        std::error_code ec;
        fs::create_directories(output.parent_path(), ec);
        if (!ec && write_file_atomically(output, *bytes)) {
          write_file_atomically(side, bytes_t(source_key.begin(), source_key.end()));
          return output;
        }
      }
    }
    return png_file_exists(output) ? output : fs::path {};
  }

  cover_refresh_t read_source_fingerprint(const fs::path &source, const fs::path &cover) {
    cover_refresh_t result;
    std::error_code ec;
    const fs::path meta = meta_path(cover);
    auto fp = fingerprint_source(source);
    if (!fp) {
      fs::remove(meta, ec);
      return result;
    }
    result.fingerprint = *fp;
    if (png_file_exists(cover) && meta_matches(meta, *fp)) {
      result.cover = cover;
      result.reused = true;
      return result;
    }
    fs::create_directories(cover.parent_path(), ec);
    auto png = convert_to_png(source);
    if (png && write_file_atomically(cover, *png)) {
      result.cover = cover;
      result.converted = true;
      write_meta(meta, *fp);
      return result;
    }
    fs::remove(meta, ec);
    return result;
  }

  void ensure_cover(std::vector<game_t> &games, const fs::path &data_dir, const fetcher_t &fetcher) {
    for (auto &game : games) {
      game.artwork_client_path.clear();
      fs::path source = !game.artwork_path.empty() ? game.artwork_path : game.boxart_path;
      if (!game.artwork_revision.empty()) {
        fs::path local = data_dir / "covers" / ("steam_" + std::to_string(game.app_id) + "_local.png");
        source = fetch_session_artwork("steam", game.app_id, game.artwork_revision, local, {});
      }
      fs::path candidate = source;
      if (source.empty() || !big_enough(file_dimensions(source))) {
        if (game.app_id != 0) {
          if (fs::path portrait = store_portrait(data_dir, game.app_id, fetcher); !portrait.empty()) {
            candidate = portrait;
          }
        }
      }
      fs::path existing = cover_path(data_dir, game.app_id);
      if (!candidate.empty() && !game.artwork_revision.empty() && candidate == source) {
        game.artwork_client_path = candidate;
        continue;
      }
      if (!candidate.empty()) {
        if (auto refreshed = read_source_fingerprint(candidate, existing); !refreshed.cover.empty()) {
          game.artwork_client_path = refreshed.cover;
          continue;
        }
      }
      // An earlier cover stays in use when no source works now. A failed
      // refresh leaves that file as it was, so checking it last (and only
      // then reading it whole) gives the same answer at a fraction of the
      // cost of a warm pass.
      if (complete_png_file(existing)) {
        game.artwork_client_path = existing;
      }
    }
  }

}  // namespace platf::steam::artwork
