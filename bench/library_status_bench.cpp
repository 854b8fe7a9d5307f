// The console's Steam status request against one scan of the same library:
// GET /api/steam/status over a kept HTTPS connection to the console running
// in this process, and platf::steam::scan_installed_games, on a generated
// library of 500 games (goal: the request at most 1.3 times the scan).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "appinfo_writer.h"
#include "config/records/config.h"
#include "config/shutdown.h"
#include "confighttp/confighttp.h"
#include "foundation/mail.h"
#include "http/credentials.h"
#include "platform/linux/catalog/autosync.h"
#include "platform/linux/catalog/steam_library.h"
#include "support/gamestream_client.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  constexpr int games = 500;

  void put(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream {path, std::ios::binary} << bytes;
  }

  // A home folder with one Steam library of 500 games, their play times and
  // an application cache that knows each of them.
  void write_library(const fs::path &home) {
    const fs::path root = home / ".local/share/Steam";
    put(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + root.string() + "\" } }\n");
    std::string localconfig = "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" {\n";
    catalog_test::appinfo_writer_t writer;
    for (int i = 0; i < games; ++i) {
      const auto id = std::to_string(1000 + i);
      put(root / "steamapps" / ("appmanifest_" + id + ".acf"),
          "\"AppState\" { \"appid\" \"" + id + "\" \"name\" \"Game " + id + "\" \"installdir\" \"game" + id + "\" \"StateFlags\" \"4\" }\n");
      fs::create_directories(root / "steamapps/common" / ("game" + id));
      localconfig += "\"" + id + "\" { \"LastPlayed\" \"" + std::to_string(1700000000 + i) + "\" \"Playtime\" \"" + std::to_string(i) + "\" }\n";
      if (i % 4 == 0) {
        put(root / "appcache/librarycache" / (id + "_library_600x900_2x.jpg"), "jpg");
      }
      writer.entry(static_cast<std::uint32_t>(1000 + i), writer.game("Game " + id, "game", {{"0", "bin/game", "linux", "default", "", ""}}));
    }
    put(root / "userdata/1/config/localconfig.vdf", localconfig + "} } } } }\n");
    put(root / "appcache/appinfo.vdf", writer.file());
  }

  // The console with one stored user, logged in once; the session cookie
  // authenticates each request without the password's key derivation.
  struct console_t {
    std::string dir = test_support::make_temp_dir("status-bench");
    std::uint16_t port = 0;
    std::thread thread;
    std::shared_ptr<safe::post_t<safe::event_t<bool>>> shutdown_event;
    test_support::fields_t cookie;

    console_t() {
      write_library(dir + "/home");
      ::setenv("HOME", (dir + "/home").c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      const auto host = test_support::make_tls_identity({.common_name = "Marrowby Gamestream Host"});
      test_support::write_identity_files(host, dir + "/cacert.pem", dir + "/cakey.pem");
      const auto base = test_support::free_base_port();
      port = static_cast<std::uint16_t>(base + 1);
      {
        std::unique_lock lock {config::config_lock};
        config::marrowby.port = base;
        config::marrowby.address_family = "ipv4";
        config::marrowby.bind_address = "127.0.0.1";
        config::nvhttp.cert = dir + "/cacert.pem";
        config::nvhttp.pkey = dir + "/cakey.pem";
        config::nvhttp.file_state = dir + "/marrowby_state.json";
        config::nvhttp.kestrabel_file_state = dir + "/kestrabel_state.json";
        config::marrowby.credentials_file = config::nvhttp.file_state;
        config::stream.file_apps = dir + "/apps.json";
      }
      store_user();
      platf::autosync_vars_t vars {{"steam_enabled", "true"}};
      platf::steam::autosync::apply_config(vars);
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      shutdown_event = mail::process_mail->event<bool>(mail::shutdown);
      thread = std::thread {[] {
        confighttp::start();
      }};
      for (int i = 0; i < 2000 && !test_support::tcp_port_listening(port); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      test_support::gamestream_connection_t login {port, true};
      const auto reply = login.request("POST", "/api/auth/login", R"({"username":"admin","password":"pw"})", {{"Content-Type", "application/json"}});
      for (const auto &[name, value] : reply.headers) {
        if (value.starts_with("__Host-veltra_session=")) {
          cookie = {{"Cookie", value.substr(0, value.find(';'))}};
        }
      }
    }

    ~console_t() {
      shutdown_event->raise(true);
      thread.join();
      std::error_code ec;
      fs::remove_all(dir, ec);
    }

    // The stored form the console reads, with 1000 rounds.
    void store_user() const {
      const std::string password = "pw", salt = "b3nch-salt-16-ch";
      unsigned char key[32];
      PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                        static_cast<int>(salt.size()), 1000, EVP_sha256(), sizeof(key), key);
      std::string hex;
      for (unsigned char b : key) {
        hex += "0123456789ABCDEF"[b >> 4];
        hex += "0123456789ABCDEF"[b & 0x0F];
      }
      const nlohmann::json state {{"username", "admin"}, {"salt", salt}, {"password", "pbkdf2-sha256$1000$" + hex}};
      std::ofstream {dir + "/marrowby_state.json"} << state.dump();
      http::load_user_credentials();
    }
  };

  double seconds_of(auto &&work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Alternating in every iteration; `ratio` is the requests' total time
  // over the scans'.
  void status_request_against_scan(benchmark::State &state) {
    console_t console;
    test_support::gamestream_connection_t connection {console.port, true};
    if (!connection.connected() || console.cookie.empty()) {
      state.SkipWithError("the console did not come up");
      return;
    }
    double request = 0;
    double scan = 0;
    bool request_first = true;
    std::size_t counted = 0;
    for (auto _ : state) {
      auto ask = [&] {
        const auto reply = connection.request("GET", "/api/steam/status", {}, console.cookie);
        counted = nlohmann::json::parse(reply.body, nullptr, false).value("game_count", std::size_t {0});
      };
      auto walk = [&] {
        benchmark::DoNotOptimize(platf::steam::scan_installed_games());
      };
      if (request_first) {
        request += seconds_of(ask);
        scan += seconds_of(walk);
      } else {
        scan += seconds_of(walk);
        request += seconds_of(ask);
      }
      request_first = !request_first;
    }
    if (counted != games) {
      state.SkipWithError("the status did not count the library");
      return;
    }
    state.counters["request_ms"] = 1000 * request / static_cast<double>(state.iterations());
    state.counters["scan_ms"] = 1000 * scan / static_cast<double>(state.iterations());
    state.counters["ratio"] = request / scan;
  }
  BENCHMARK(status_request_against_scan)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
