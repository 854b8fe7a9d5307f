// The console of the real program under slow work and hostile input from a
// logged-in user: the quick routes answer while history queries, scans,
// artwork conversions and cover downloads run; the desktop user's Steam
// files cannot stall or bloat the host; no body, number or path option
// does lasting harm; and a paired client's first /serverinfo does not wait
// for an encoder probe.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <future>
#include <sstream>

#include "console_fixture.h"
#include "support/host_process.h"
#include "support/pairing_client.h"
#include "support/tcp_flood.h"
#include "support/skip.h"

namespace {

  using namespace console_test;
  using clock_type = std::chrono::steady_clock;

  // A TCP port that takes connections and never says a word: a TLS client
  // waits there until its own time limit.
  class silent_server_t {
  public:
    silent_server_t() {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof addr;
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(fd_, 256) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &length) == 0) {
        port_ = ntohs(addr.sin_port);
      }
    }

    ~silent_server_t() {
      if (fd_ >= 0) {
        ::close(fd_);
      }
    }

    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
  };

  // The "error" member of a JSON answer; empty when there is none (or no
  // JSON at all, as from a host that died).
  std::string error_of(const test_support::http_reply_t &reply) {
    const auto doc = json_of(reply);
    return doc.is_object() && doc.contains("error") && doc["error"].is_string() ? doc["error"].get<std::string>() : std::string {};
  }

  class console_robustness: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("console-robust");
      config_ = dir_ + "/quillmere";
      home_ = dir_ + "/home";
      steam_ = home_ + "/.local/share/Steam";
      fs::create_directories(config_);
      fs::create_directories(steam_ / "steamapps");
      std::ofstream {config_ + "/apps.json"} << R"({"version": 2, "apps": []})";
      base_ = test_support::free_base_port();
    }

    void TearDown() override {
      if (host_) {
        host_->stop();
      }
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    // Starts the host (outside URLs on loopback), sets the credentials once
    // and logs in.
    void start(const std::vector<std::string> &extra = {}) {
      std::vector<std::string> args {"port=" + std::to_string(base_), "bind_address=127.0.0.1", "system_tray=false", "min_log_level=1",
                                     "update_api_url=https://127.0.0.1:9", "steam_store_asset_url=https://127.0.0.1:9",
                                     "cover_image_host=localhost"};
      args.insert(args.end(), extra.begin(), extra.end());
      host_ = std::make_unique<test_support::host_process_t>(test_support::quillmere_argv(args), dir_,
                                                             test_support::host_process_options_t {
                                                               .env = {{"HOME", home_}, {"PATH", host_path()}},
                                                               .unset_env = {"XDG_DATA_HOME", "QUILLMERE_MACHINE_HOST"},
                                                             });
      const auto deadline = clock_type::now() + 60s;
      bool serving = false;
      while (!serving && clock_type::now() < deadline && host_->alive()) {
        serving = test_support::tcp_port_listening(console()) && test_support::tcp_port_listening(base_);
        if (!serving) {
          std::this_thread::sleep_for(50ms);
        }
      }
      ASSERT_TRUE(serving) << host_->out() << host_->err();
      if (!credentials_set_) {
        ASSERT_EQ(call("POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})").status, 200);
        credentials_set_ = true;
      }
      cookie_ = session_cookie(console(), "admin", "pw-12345");
      ASSERT_FALSE(cookie_.empty());
    }

    std::uint16_t console() const { return static_cast<std::uint16_t>(base_ + 1); }

    // The test's PATH, behind the folder of the test's stand-ins if it has one.
    std::string host_path() const {
      const char *path = std::getenv("PATH");
      const std::string inherited = path ? path : "/usr/bin:/bin";
      return path_prefix_.empty() ? inherited : path_prefix_ + ":" + inherited;
    }

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}) {
      return request(console(), method, target, body, cookie_);
    }

    // An installed game: its manifest and its folder.
    void write_manifest(std::uint32_t id) {
      std::ofstream {steam_ / ("steamapps/appmanifest_" + std::to_string(id) + ".acf")}
        << "\"AppState\" { \"appid\" \"" << id << "\" \"name\" \"Game " << id << "\" \"installdir\" \"g" << id << "\" \"StateFlags\" \"4\" }\n";
      fs::create_directories(steam_ / "steamapps/common" / ("g" + std::to_string(id)));
    }

    // A Steam library of the desktop user: the library list and installed
    // games played lately by its user.
    void write_library(const std::vector<std::uint32_t> &ids) {
      std::ofstream {steam_ / "steamapps/libraryfolders.vdf"} << "\"libraryfolders\" { \"0\" { \"path\" \"" << steam_.string() << "\" } }\n";
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::ostringstream apps;
      for (const auto id : ids) {
        write_manifest(id);
        apps << "\"" << id << "\" { \"LastPlayed\" \"" << now - 60 << "\" \"Playtime\" \"10\" } ";
      }
      fs::create_directories(steam_ / "userdata/1/config");
      std::ofstream {steam_ / "userdata/1/config/localconfig.vdf"}
        << "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" { " << apps.str() << "} } } } }\n";
    }

    std::string dir_;
    std::string config_;
    std::string home_;
    fs::path steam_;
    std::uint16_t base_ = 0;
    std::unique_ptr<test_support::host_process_t> host_;
    fields_t cookie_;
    bool credentials_set_ = false;
    std::string path_prefix_;
  };

  // While one slow request runs, a second client's status, login and
  // application list answer at once: each before the slow one, and each
  // quickly. Measured first without the fix: every one of them waited for
  // the slow request.
  TEST_F(console_robustness, quick_routes_answer_while_slow_work_runs) {
    // 5,000 installed games, one with a 8192x8192 artwork to convert, and
    // one played lately whose cover comes from a store that never answers.
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id = 10; id < 5010; ++id) {
      ids.push_back(id);
    }
    write_library({20});
    for (const auto id : ids) {
      write_manifest(id);
    }
    fs::create_directories(steam_ / "appcache/librarycache");
    auto made = test_support::run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=8192x8192", "-frames:v", "1",
                                           "-q:v", "2", (steam_ / "appcache/librarycache/15_library_600x900_2x.jpg").string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    silent_server_t store;
    ASSERT_NE(store.port(), 0);
    // A desktop whose display query stalls while a flag file exists, and an
    // application whose preparation and its undoing take seconds.
    const auto bin = dir_ + "/bin";
    const auto stall = dir_ + "/stall-displays";
    fs::create_directories(bin);
    std::ofstream {bin + "/kscreen-doctor"} << "#!/bin/sh\n[ -e '" << stall << "' ] && sleep 4\necho '{\"outputs\": []}'\n";
    fs::permissions(bin + "/kscreen-doctor", fs::perms::owner_all);
    constexpr const char *slow_app = "5E1F0000-0000-4000-8000-000000000001";
    std::ofstream {config_ + "/apps.json"} << R"({"version": 2, "apps": [{"name": "Slow start", "uuid": ")" << slow_app
                                           << R"(", "cmd": "", "prep-cmd": [{"do": "sleep 4", "undo": "sh -c \"sleep 4; touch )" << dir_
                                           << R"(/undone\""}]}]})";
    path_prefix_ = bin;
    ASSERT_NO_FATAL_FAILURE(start({"steam_enabled=true", "steam_store_asset_url=https://127.0.0.1:" + std::to_string(store.port())}));
    const auto database = config_ + "/session_history/session_history.db";
    ASSERT_TRUE(fs::exists(database)) << host_->out();

    struct case_t {
      const char *what;
      std::function<test_support::http_reply_t()> slow;
      std::function<void()> before = [] {};
      std::function<void()> after = [] {};
      // When the slow work goes on after its request is answered (an
      // application's end runs apart): whether it has finished.
      std::function<bool()> finished = {};
    };
    int holder = -1;
    const auto undone = dir_ + "/undone";
    const case_t cases[] {
      {"a history query on a locked database", [&] { return call("GET", "/api/history/sessions"); },
       [&] {
         // Another process holds every lock of the database's shared index
         // (write, checkpoint, recovery and the read slots): the host's
         // readers retry until they give up.
         holder = ::open((database + "-shm").c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(holder, 0) << std::strerror(errno);
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         lock.l_start = 120;
         lock.l_len = 8;
         ASSERT_EQ(::fcntl(holder, F_SETLK, &lock), 0) << std::strerror(errno);
       },
       [&] {
         ::close(holder);
         holder = -1;
       }},
      {"a scan of a large library", [&] { return call("GET", "/api/steam/status"); }},
      {"a conversion of a large artwork", [&] { return call("GET", "/api/steam/games?appid=15"); }},
      {"a forced sync whose covers stall", [&] { return call("POST", "/api/steam/force_sync", "{}"); }},
      {"a display query that stalls", [&] { return call("GET", "/api/clients/display-layout"); },
       [&] { std::ofstream {stall}; }, [&] { fs::remove(stall); }},
      {"a layout saved while the display query stalls", [&] { return call("PUT", "/api/clients/display-layout", R"({"version":1,"placements":{}})"); },
       [&] { std::ofstream {stall}; }, [&] { fs::remove(stall); }},
      {"a launch whose preparation takes seconds", [&] { return call("POST", "/api/apps/launch", std::string {R"({"uuid": ")"} + slow_app + "\"}"); }},
      {"a close whose undoing takes seconds", [&] { return call("POST", "/api/apps/close", "{}"); }, [] {}, [] {},
       [&] { return fs::exists(undone); }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NO_FATAL_FAILURE(c.before());
      std::atomic<bool> slow_done {false};
      clock_type::duration slow_took {};
      auto slow = std::async(std::launch::async, [&] {
        const auto started = clock_type::now();
        auto reply = c.slow();
        slow_took = clock_type::now() - started;
        slow_done = true;
        return reply;
      });
      // The slow request is under way before the quick ones go out.
      std::this_thread::sleep_for(300ms);
      struct quick_t {
        const char *what;
        std::function<test_support::http_reply_t()> send;
        // Far above the tens of milliseconds these take; far below the
        // seconds of the slow work. A login also writes its session to the
        // state file with fsync, which a CI machine's compile traffic held
        // 1.3 s once: its bound stays below the slow work of four seconds
        // and more (that it answered first is checked for every request).
        clock_type::duration bound = 1s;
      };
      const quick_t quick[] {
        {"status", [&] { return request(console(), "GET", "/api/auth/status"); }},
        {"login", [&] { return request(console(), "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})"); }, 3s},
        {"application list", [&] { return call("GET", "/api/apps"); }},
      };
      for (const auto &q : quick) {
        const auto started = clock_type::now();
        const auto reply = q.send();
        const auto took = clock_type::now() - started;
        EXPECT_EQ(reply.status, 200) << q.what << ": " << reply.raw;
        EXPECT_FALSE(c.finished ? c.finished() : slow_done.load()) << q.what << " waited for the slow work";
        EXPECT_LT(took, q.bound) << q.what;
        std::cout << "[ figures  ] " << c.what << ": " << q.what << " in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
      }
      const auto reply = slow.get();
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
      // A sanitizer build's host takes the slowest of these (the 8192²
      // conversion) past the test client's time limit; the plain build
      // checks the answer.
      constexpr bool slow_build = true;
#else
      constexpr bool slow_build = false;
#endif
#else
      constexpr bool slow_build = false;
#endif
      EXPECT_TRUE(slow_build || reply.status != 0) << "the slow request was answered";
      std::cout << "[ figures  ] " << c.what << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(slow_took).count() << " ms\n";
      c.after();
    }
    EXPECT_TRUE(host_->alive());
  }

  // A FIFO or a link to /dev/zero at any name the Steam readers open: the
  // console answers at once and the host does not grow. Measured first
  // without the fix: a FIFO hung every console request; /dev/zero grew the
  // host by hundreds of MB a second.
  TEST_F(console_robustness, steam_files_that_are_no_regular_files_neither_hang_nor_bloat_the_host) {
    write_library({440});
    fs::create_directories(steam_ / "appcache/librarycache");
    fs::create_directories(steam_ / "steamapps/compatdata/440");
    const auto names = {
      steam_ / "steamapps/libraryfolders.vdf",
      steam_ / "steamapps/appmanifest_440.acf",
      steam_ / "userdata/1/config/localconfig.vdf",
      steam_ / "appcache/appinfo.vdf",
      steam_ / "steamapps/compatdata/440/config_info",
      steam_ / "appcache/librarycache/440_library_600x900_2x.jpg",
    };
    ASSERT_NO_FATAL_FAILURE(start({"steam_enabled=true"}));
    const auto memory_before = resident_kib(host_->pid());
    for (const auto &name : names) {
      for (const bool fifo : {true, false}) {
        SCOPED_TRACE(name.string() + (fifo ? " as a FIFO" : " as a link to /dev/zero"));
        const auto saved = fs::exists(name) ? slurp(name) : std::string {};
        fs::remove(name);
        if (fifo) {
          ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        } else {
          fs::create_symlink("/dev/zero", name);
        }
        // The first request a hung reader leaves unanswered ends the test:
        // every later one would wait out the client's limit behind it.
        for (const char *target : {"/api/steam/status", "/api/steam/games", "/api/steam/games?appid=440"}) {
          const auto started = clock_type::now();
          const auto reply = call("GET", target);
          ASSERT_EQ(reply.status, 200) << target << ": " << reply.raw;
          ASSERT_LT(clock_type::now() - started, 10s) << target;
        }
        ASSERT_EQ(request(console(), "GET", "/api/auth/status").status, 200);
        fs::remove(name);
        if (!saved.empty()) {
          std::ofstream {name} << saved;
        }
      }
    }
    EXPECT_LT(resident_kib(host_->pid()), memory_before + 200 * 1024) << "kB resident";
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // Bodies a logged-in user may send that used to crash the host or make a
  // list no later read could load.
  TEST_F(console_robustness, deep_or_oversized_bodies_are_refused_and_the_host_lives_on) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto nested = [](std::size_t depth, const std::string &inner) {
      return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    const std::string deep = nested(100000, "1");
    struct case_t {
      const char *method;
      const char *target;
      std::string body;
    };
    const case_t cases[] {
      {"POST", "/api/config", R"({"x": )" + deep + "}"},
      {"PATCH", "/api/config", R"({"x": )" + deep + "}"},
      {"POST", "/api/apps", R"({"name": "deep", "cmd": )" + deep + "}"},
      {"POST", "/api/apps", R"({"name": "just too deep", "cmd": )" + nested(64, "1") + "}"},
      {"POST", "/api/apps/reorder", R"({"order": )" + deep + "}"},
      {"POST", "/api/clients/update", deep},
      {"POST", "/api/steam/force_sync", deep},
      {"POST", "/api/covers/upload", deep},
    };
    const auto list_before = slurp(config_ + "/apps.json");
    for (const auto &c : cases) {
      const auto reply = call(c.method, c.target, c.body);
      EXPECT_EQ(reply.status, 400) << c.method << " " << c.target;
      EXPECT_EQ(error_of(reply), "JSON nested deeper than 64 levels") << c.method << " " << c.target;
    }
    EXPECT_EQ(slurp(config_ + "/apps.json"), list_before);

    // A configuration far larger than the host's couple of hundred options
    // is refused at once, in words; one of the bound's size is taken.
    const auto conf = config_ + "/quillmere.conf";
    const auto options = [](std::size_t count, const std::string &value) {
      nlohmann::json body = nlohmann::json::object();
      for (std::size_t i = 0; i < count; ++i) {
        body["k" + std::to_string(i)] = value;
      }
      return body.dump();
    };
    struct bound_case_t {
      std::string body;
      const char *error;
    };
    const bound_case_t bound_cases[] {
      {options(200000, "x"), "The configuration is larger than 1 MiB"},
      {options(70000, ""), "The configuration names more than 1024 options"},
      {options(1025, ""), "The configuration names more than 1024 options"},
      {options(1025, "x"), "The configuration names more than 1024 options"},
    };
    // The refusal parses the body once and does no work per option (the
    // 200,000 options took 4.7 s of such work in the plain build); a
    // sanitizer build's host parses the body itself some ten times slower.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    constexpr auto refusal_bound = 10s;
#else
    constexpr auto refusal_bound = 2s;
#endif
#else
    constexpr auto refusal_bound = 2s;
#endif
    for (const auto &c : bound_cases) {
      for (const char *method : {"POST", "PATCH"}) {
        const auto before = slurp(conf);
        const auto started = clock_type::now();
        const auto reply = call(method, "/api/config", c.body);
        EXPECT_LT(clock_type::now() - started, refusal_bound) << method << " " << c.body.size() << " bytes";
        EXPECT_EQ(reply.status, 400) << method << " " << c.body.size() << " bytes";
        EXPECT_EQ(error_of(reply), c.error) << method;
        EXPECT_TRUE(slurp(conf) == before) << method << ": nothing written";
      }
    }
    EXPECT_EQ(call("PATCH", "/api/config", options(1024, "")).status, 200);
    std::string all;
    for (const auto &option : nlohmann::json::parse(slurp(WEB_OPTION_TABLE))) {
      all += (all.empty() ? "" : ",") + nlohmann::json(option.value("name", "")).dump() + ":\"\"";
    }
    EXPECT_EQ(call("POST", "/api/config", "{" + all + R"(,"fec_percentage":"25"})").status, 200) << "the page's whole save";
    EXPECT_NE(slurp(conf).find("fec_percentage = 25"), std::string::npos);
    // Brackets inside texts are no nesting.
    EXPECT_EQ(call("POST", "/api/apps", nlohmann::json {{"name", std::string(1000, '[')}, {"cmd", "true"}}.dump()).status, 200);

    // Within the depth, a list whose indented text would be far larger than
    // the body: refused, and the stored list stays readable. The host of a
    // sanitizer build measures those 32 MiB past the test client's time
    // limit; the plain build runs this part.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    if (true) {
      EXPECT_TRUE(host_->alive());
      EXPECT_EQ(host_->stop(), 0) << host_->err();
      return;
    }
#endif
#endif
    std::string wide = "1";
    for (int i = 1; i < 60; ++i) {
      wide += ",1";
    }
    std::string many;
    for (int i = 0; i < 12000; ++i) {
      many += (i ? "," : "") + nested(60, wide);
    }
    const auto big = call("POST", "/api/apps", R"({"name": "wide", "cmd": [)" + many + "]}");
    EXPECT_EQ(big.status, 400) << big.body;
    EXPECT_EQ(error_of(big), "The application list would be larger than 32 MiB");
    EXPECT_LT(fs::file_size(config_ + "/apps.json"), 1u << 20);
    const auto listed = call("GET", "/api/apps");
    EXPECT_EQ(listed.status, 200);
    EXPECT_TRUE(host_->alive());
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // Integer members are checked on the way in; a bad entry already stored
  // is left out of the listing, with a line naming it, not the whole list.
  TEST_F(console_robustness, numbers_out_of_range_and_a_bad_stored_entry) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct case_t {
      nlohmann::json value;
      int status;
    };
    const case_t cases[] {
      {"99999999999", 400}, {99999999999LL, 400}, {"abc", 400}, {-2147483649LL, 400}, {nlohmann::json::array(), 400},
      {"2147483647", 200},   {-5, 200},           {" 12s", 200}, {7.9, 200},
    };
    for (const auto &c : cases) {
      const auto reply = call("POST", "/api/apps", nlohmann::json {{"name", "timed"}, {"cmd", "true"}, {"exit-timeout", c.value}}.dump());
      EXPECT_EQ(reply.status, c.status) << c.value << ": " << reply.body;
      if (c.status == 400) {
        EXPECT_EQ(error_of(reply), "\"exit-timeout\" must be a whole number from -2147483648 to 2147483647");
      }
    }
    EXPECT_EQ(call("GET", "/api/apps").status, 200);

    // Written by hand: one entry no listing can convert, one that is no object.
    auto doc = nlohmann::json::parse(slurp(config_ + "/apps.json"));
    doc["apps"].push_back({{"name", "Broken by hand"}, {"uuid", "B0"}, {"cmd", "true"}, {"exit-timeout", "99999999999"}});
    doc["apps"].push_back(5);
    doc["apps"].push_back({{"name", "Fine"}, {"uuid", "F1"}, {"cmd", "true"}, {"scale-factor", "150"}});
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << doc.dump(4);
    const auto listed = call("GET", "/api/apps");
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::set<std::string> names;
    const auto listing = json_of(listed);
    for (const auto &app : listing["apps"]) {
      names.insert(app.value("name", ""));
      if (app.value("uuid", "") == "F1") {
        EXPECT_EQ(app["scale-factor"], 150);
      }
    }
    EXPECT_TRUE(names.contains("Fine")) << listed.body;
    EXPECT_FALSE(names.contains("Broken by hand"));
    EXPECT_TRUE(host_->wait_output("Application list: skipping entry", 10s)) << host_->out();
    EXPECT_NE(host_->out().find("'Broken by hand', uuid 'B0'"), std::string::npos) << host_->out();
    // The bad entry stays as stored, for its owner to mend.
    const auto stored = nlohmann::json::parse(slurp(config_ + "/apps.json"));
    bool kept = false;
    for (const auto &app : stored["apps"]) {
      kept = kept || (app.is_object() && app.value("uuid", "") == "B0" && app["exit-timeout"] == "99999999999");
    }
    EXPECT_TRUE(kept) << stored.dump();
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // Path options are checked before they are written; a state file or list
  // moved elsewhere holds what the host has, at once and after a restart;
  // one that is written by hand and cannot be used is not taken at start-up.
  TEST_F(console_robustness, path_options_are_checked_on_write_and_a_bad_saved_one_is_not_used) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto secret = dir_ + "/secret.txt";
    std::ofstream {secret} << "{s3cret text that is no JSON";
    fs::create_directories(dir_ + "/folder");
    // JSON of other kinds: another program's settings, and the pairing
    // state of another host.
    const auto foreign = dir_ + "/other-program.json";
    const std::string foreign_text = R"({"root": {"window": {"width": 800}}, "s3cret": "x"})";
    std::ofstream {foreign} << foreign_text;
    const auto other_host = dir_ + "/other-host.json";
    const std::string other_host_text = R"({"root": {"uniqueid": "0123ABCD-4567-89AB-CDEF-0123456789AB", "named_devices": []}})";
    std::ofstream {other_host} << other_host_text;
    const auto conf = config_ + "/quillmere.conf";
    struct case_t {
      const char *name;
      std::string value;
      bool accepted;
    };
    const case_t cases[] {
      {"cert", "/etc/shadow", false},
      {"pkey", secret, false},
      {"cert", dir_ + "/folder", false},
      {"file_apps", secret, false},
      {"file_state", "/dev/zero", false},
      {"file_state", foreign, false},
      {"file_state", other_host, false},
      {"file_state", config_ + "/credentials/cakey.pem", false},
      {"kestrabel_file_state", "/dev/zero", false},
      {"kestrabel_file_state", foreign, false},
      {"kestrabel_file_state", other_host, false},
      {"kestrabel_file_state", config_ + "/credentials/cakey.pem", false},
      {"file_apps", foreign, false},
      {"credentials_file", "/proc/nowhere/state.json", false},
      {"log_path", dir_ + "/folder", false},
      // A log of its own only: none of the host's files, nothing outside the
      // folders it keeps logs in, a name that says it is a log.
      {"log_path", "credentials/cakey.pem", false},
      {"log_path", config_ + "/credentials/cacert.pem", false},
      {"log_path", config_ + "/quillmere.conf", false},
      {"log_path", "/etc/passwd", false},
      {"log_path", config_ + "/notes.txt", false},
      {"log_path", dir_ + "/quillmere-other.log", false},
      {"file_apps", dir_ + "/new/apps.json", true},
      {"log_path", config_ + "/quillmere-other.log", true},
      {"log_path", config_ + "/logs/mine.log", true},
      {"cert", config_ + "/credentials/cacert.pem", true},
    };
    for (const auto &c : cases) {
      for (const char *method : {"POST", "PATCH"}) {
        const auto before = slurp(conf);
        const auto reply = call(method, "/api/config", nlohmann::json {{c.name, c.value}}.dump());
        if (c.accepted) {
          EXPECT_EQ(reply.status, 200) << method << " " << c.name << "=" << c.value << ": " << reply.body;
        } else {
          EXPECT_EQ(reply.status, 400) << method << " " << c.name << "=" << c.value;
          const auto error = error_of(reply);
          EXPECT_TRUE(error.starts_with(std::string {"Option '"} + c.name + "': ")) << error;
          EXPECT_EQ(error.find("s3cret"), std::string::npos) << "nothing of the file is shown";
          EXPECT_EQ(slurp(conf), before) << "nothing written";
        }
      }
    }
    EXPECT_EQ(slurp(foreign), foreign_text);
    EXPECT_EQ(slurp(other_host), other_host_text);
    EXPECT_TRUE(nlohmann::json::parse(slurp(dir_ + "/new/apps.json"), nullptr, false).contains("apps")) << "a new list path gets the list";

    // Moved while the host has a paired client, a login session and an
    // application: each file is made at the new path with what the host
    // has, and the host starts on them with all of it.
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(pair_with_pin(base_, cookie_, identity, "moved-client"));
    ASSERT_EQ(call("POST", "/api/apps", R"({"name": "Carried", "cmd": "true"})").status, 200);
    const auto lists_carried = [&] {
      const auto listed = json_of(call("GET", "/api/apps"));
      bool found = false;
      for (const auto &app : listed.value("apps", nlohmann::json::array())) {
        found = found || app.value("name", "") == "Carried";
      }
      return found;
    };
    const auto moved = dir_ + "/moved";
    const std::pair<const char *, std::string> moves[] {
      {"file_state", moved + "/state.json"},
      {"kestrabel_file_state", moved + "/console.json"},
      {"file_apps", moved + "/apps.json"},
    };
    for (const auto &[name, path] : moves) {
      const auto reply = call("PATCH", "/api/config", nlohmann::json {{name, path}}.dump());
      EXPECT_EQ(reply.status, 200) << name << ": " << reply.body;
      EXPECT_TRUE(fs::is_regular_file(path)) << name;
    }
    EXPECT_TRUE(lists_carried()) << "the list in force at once";
    const auto old_session = cookie_;
    EXPECT_EQ(host_->stop(), 0) << host_->err();
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(request(console(), "GET", "/api/config", {}, old_session).status, 200) << "the login session lives on";
    EXPECT_TRUE(lists_carried());
    const auto info = test_support::gamestream_get(static_cast<std::uint16_t>(base_ - 5), true, &identity, "/serverinfo");
    EXPECT_NE(info.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << info.body;
    EXPECT_EQ(host_->stop(), 0) << host_->err();

    // Saved by hand: the host starts on what it had, and says why.
    std::ofstream {conf, std::ios::trunc} << "cert = " << secret << "\nfile_state = " << dir_ << "/folder\n";
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(host_->out().find("Option cert = " + secret + " is not used: it must name a PEM certificate file"), std::string::npos)
      << host_->out();
    EXPECT_NE(host_->out().find("Option file_state = " + dir_ + "/folder is not used"), std::string::npos) << host_->out();
    EXPECT_EQ(slurp(secret), "{s3cret text that is no JSON");
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }


  // Every text option of the page's list: a value the file would read back
  // differently is refused by name with the file untouched; what is taken
  // comes back unchanged from GET /api/config and after a restart.
  TEST_F(console_robustness, text_values_read_back_as_saved_or_are_refused_by_name) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto conf = config_ + "/quillmere.conf";
    ASSERT_EQ(call("PATCH", "/api/config", R"({"fec_percentage":"25"})").status, 200);
    std::vector<std::string> names;
    for (const auto &option : nlohmann::json::parse(slurp(WEB_OPTION_TABLE))) {
      const auto name = option.value("name", "");
      // The adapter's two options are written together by their own rule.
      if (option.value("type", "") == "text" && !name.starts_with("adapter_")) {
        names.push_back(name);
      }
    }
    ASSERT_GT(names.size(), 20u);
    const char *always_refused[] {"[", "[[[[", "a\nb", "  lead", "trail ", "a # b"};
    const char *maybe_taken[] {"]", "[kept]", "[[a], b]"};
    std::map<std::string, std::string> taken;
    for (const auto &name : names) {
      for (const char *value : always_refused) {
        const auto before = slurp(conf);
        const auto reply = call("PATCH", "/api/config", nlohmann::json {{name, value}}.dump());
        EXPECT_EQ(reply.status, 400) << name << " = '" << value << "'";
        EXPECT_TRUE(error_of(reply).starts_with("Option '" + name + "': ")) << error_of(reply);
        EXPECT_EQ(slurp(conf), before) << name << " = '" << value << "'";
      }
      for (const char *value : maybe_taken) {
        const auto reply = call("PATCH", "/api/config", nlohmann::json {{name, value}}.dump());
        if (reply.status == 200) {
          taken[name] = value;
        } else {
          EXPECT_EQ(reply.status, 400) << name << " = '" << value << "'";
          EXPECT_TRUE(error_of(reply).starts_with("Option '" + name + "': ")) << error_of(reply);
        }
      }
    }
    EXPECT_TRUE(taken.contains("update_repository_name"));
    const auto check = [&](const char *when) {
      const auto answer = json_of(call("GET", "/api/config"));
      EXPECT_EQ(answer.value("fec_percentage", ""), "25") << when;
      for (const auto &[name, value] : taken) {
        EXPECT_EQ(answer.value(name, "(absent)"), value) << when << ": " << name;
      }
    };
    check("after the saves");
    EXPECT_EQ(host_->stop(), 0) << host_->err();
    ASSERT_NO_FATAL_FAILURE(start());
    check("after a restart");
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // A value with a form is checked as start-up reads it: refused by name
  // with the reason, nothing written; one that is taken applies.
  TEST_F(console_robustness, values_with_a_form_are_checked_on_write) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto conf = config_ + "/quillmere.conf";
    struct case_t {
      const char *name;
      nlohmann::json value;
      const char *reason;  // nullptr: taken
    };
    const case_t cases[] {
      {"global_prep_cmd", "x", "must be JSON"},
      {"server_cmd", "{\"name\":", "must be JSON"},
      {"global_prep_cmd", nlohmann::json::array({{{"do", "true"}, {"undo", "true"}}}), nullptr},
      {"fec_percentage", "300", "must be between 1 and 255"},
      {"fec_percentage", "many", "must be a whole number"},
      {"sw_preset", "banana", "must be one of ultrafast"},
      {"sw_preset", "veryfast", nullptr},
      {"sw_tune", "film", "must be one of"},
      {"origin_web_ui_allowed", "everyone", "must be one of pc, lan, wan"},
      {"stream_audio", "maybe", "must be true or false"},
      {"stream_audio", true, nullptr},
      {"minimum_fps_target", "2000", "must be between 0 and 1000"},
      {"keybindings", "[1, 2, 3]", "pairs of key codes"},
      // Fewer than one thread would fail every software-encoded stream.
      {"min_threads", -5, "must be 1 or more"},
      {"min_threads", 3, nullptr},
      {"packetsize", 100, "must be 0, or between 200 and 65535"},
      {"vk_rc_mode", 3, "must be 0, 1, 2 or 4"},
      {"steam_recent_games", "-1", "must be a whole number, 0 or more"},
    };
    for (const auto &c : cases) {
      const auto before = slurp(conf);
      const auto reply = call("PATCH", "/api/config", nlohmann::json {{c.name, c.value}}.dump());
      if (!c.reason) {
        EXPECT_EQ(reply.status, 200) << c.name << " = " << c.value << ": " << reply.body;
        EXPECT_EQ(json_of(reply).value("appliedNow", false), true) << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, 400) << c.name << " = " << c.value;
      const auto error = error_of(reply);
      EXPECT_TRUE(error.starts_with(std::string {"Option '"} + c.name + "': the value ")) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_EQ(slurp(conf), before) << "nothing written";
    }
    // What the host reads only at its start says so, and applies nothing
    // now; under the command line's value (this host's address and port)
    // its next start takes what this one took, and nothing waits.
    const struct {
      const char *name;
      const char *value;
      bool restart;
    } restart_bound[] {{"bind_address", "127.0.0.1", false}, {"port", "48100", false}, {"log_path", "quillmere-next.log", true}};
    for (const auto &c : restart_bound) {
      const auto reply = json_of(call("PATCH", "/api/config", nlohmann::json {{c.name, c.value}}.dump()));
      EXPECT_EQ(reply.value("restartRequired", !c.restart), c.restart) << c.name << ": " << reply.dump();
      EXPECT_EQ(reply.value("inForce", c.restart), !c.restart) << c.name << ": " << reply.dump();
      EXPECT_EQ(reply.value("appliedNow", true), false) << c.name << ": " << reply.dump();
    }
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // Every bound the settings page gives an option is one the host holds
  // to: a value past it is refused by name, and nothing is written.
  TEST_F(console_robustness, values_past_the_bounds_the_settings_page_gives_are_refused) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto conf = config_ + "/quillmere.conf";
    std::set<std::string> bounded;
    for (const auto &option : nlohmann::json::parse(slurp(WEB_OPTION_TABLE))) {
      if (option.contains("inert")) {
        continue;
      }
      const auto name = option.value("name", "");
      for (const auto &[bound, step] : {std::pair {"min", -1}, std::pair {"max", 1}}) {
        if (!option.contains(bound)) {
          continue;
        }
        bounded.insert(name);
        const auto past = option[bound].get<long long>() + step;
        const auto before = slurp(conf);
        const auto reply = call("PATCH", "/api/config", nlohmann::json {{name, std::to_string(past)}}.dump());
        EXPECT_EQ(reply.status, 400) << name << " = " << past << ": " << reply.body;
        EXPECT_TRUE(error_of(reply).starts_with("Option '" + name + "': the value ")) << error_of(reply);
        EXPECT_EQ(slurp(conf), before) << name << " = " << past << ": nothing written";
      }
    }
    EXPECT_TRUE(bounded.contains("min_threads") && bounded.contains("port")) << "the page's bounds were read";
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // A file with values start-up cannot take (written by hand or by an
  // older version) starts the host on those options' defaults, one line
  // each; the console's next save applies.
  TEST_F(console_robustness, a_start_with_bad_stored_values_keeps_their_defaults) {
    std::ofstream {config_ + "/quillmere.conf"} << "global_prep_cmd = x\nsw_preset = banana\nfec_percentage = 25\n";
    ASSERT_NO_FATAL_FAILURE(start());
    const auto out = host_->out();
    const auto count = [&](const std::string &text) {
      std::size_t n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) {
        ++n;
      }
      return n;
    };
    EXPECT_TRUE(host_->wait_output("Option sw_preset is not used", 10s)) << host_->out();
    EXPECT_GE(count("Option global_prep_cmd is not used: it must be JSON"), 1u) << out;
    EXPECT_EQ(host_->out().find("Failed to apply config"), std::string::npos) << host_->out();
    const auto reply = call("PATCH", "/api/config", R"({"stream_audio":"true"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_of(reply).value("appliedNow", false), true) << reply.body;
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // Left by writers killed before their rename: swept at start-up when the
  // writer is gone, kept while it runs. And a history database that is a
  // link is refused, not followed.
  TEST_F(console_robustness, start_up_sweeps_interrupted_writes_and_refuses_a_linked_history_database) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const auto stat = slurp("/proc/self/stat");
    std::istringstream fields {stat.substr(stat.rfind(')') + 1)};
    std::string own_start;
    for (int i = 0; i < 20; ++i) {
      fields >> own_start;
    }
    // A running process whose start is not the writer's took over a reused
    // id (this test's own id with another start, or with a write before it
    // started in the form that carries the write's time): no writer either.
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> gone {"quillmere.conf.tmp." + std::to_string(child) + ".1.1.2", "apps.json.tmp." + std::to_string(child) + ".1.3.4",
                                         "apps.json.tmp.5.6", "quillmere.conf.tmp." + own + "." + std::to_string(std::stoull(own_start) + 1) + ".9.10",
                                         "apps.json.tmp." + own + ".1.11"};
    const std::vector<std::string> kept {"quillmere.conf.tmp." + std::to_string(::getpid()) + "." + own_start + ".7.8", "apps.json.bak"};
    for (const auto &name : gone) {
      std::ofstream {config_ + "/" + name} << "partial";
    }
    for (const auto &name : kept) {
      std::ofstream {config_ + "/" + name} << "keep";
    }
    const auto target = dir_ + "/elsewhere.db";
    std::ofstream {target};
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(config_ + "/session_history");
    fs::create_symlink(target, config_ + "/session_history/session_history.db");

    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto &name : gone) {
      EXPECT_FALSE(fs::exists(config_ + "/" + name)) << name;
    }
    for (const auto &name : kept) {
      EXPECT_TRUE(fs::exists(config_ + "/" + name)) << name;
    }
    EXPECT_TRUE(host_->wait_output("session_history: refusing " + config_ + "/session_history/session_history.db: it is a symbolic link", 10s))
      << host_->out();
    EXPECT_EQ(fs::file_size(target), 0u) << "no database was made in the link's target";
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(request(console(), "GET", "/api/auth/status").status, 200);
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // On a host whose start-up probe found no encoder, a paired client's
  // first /serverinfo asks for a new probe; during a flood of 2,000 stalled
  // handshakes from 200 addresses it is still answered within a second.
  // Measured first without the fix: 2.0 s, the length of the probe.
  TEST_F(console_robustness, first_serverinfo_of_a_paired_client_does_not_wait_for_the_encoder_probe) {
    if (!test_support::raise_descriptor_limit(4096)) {
      QM_SKIP_MACHINE() << "the descriptor limit is below the 4096 this flood needs";
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host_->wait_output("Failed to probe encoders during startup.", 60s) ||
                host_->out().find("Found H.264 encoder") != std::string::npos)
      << host_->out();
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(pair_with_pin(base_, cookie_, identity, "robust-client"));
    const auto https = static_cast<std::uint16_t>(base_ - 5);

    test_support::tcp_flood_t::options_t attack;
    attack.port = https;
    for (int i = 1; i <= 200; ++i) {
      attack.sources.push_back("127.0.4." + std::to_string(i));
    }
    attack.per_source = 10;
    attack.greeting = test_support::tls_client_hello();
    attack.limit = 30s;
    attack.max_opens = 20000;
    attack.reopen_pause = 1s;
    test_support::tcp_flood_t flood {attack};
    ASSERT_TRUE(flood.wait_opened(2000, 20s));
    std::this_thread::sleep_for(500ms);

    for (int i = 0; i < 3; ++i) {
      const auto started = clock_type::now();
      const auto reply = test_support::gamestream_get(https, true, &identity, "/serverinfo");
      const auto took = clock_type::now() - started;
      EXPECT_EQ(reply.status, 200) << reply.raw;
      EXPECT_NE(reply.body.find("<PairStatus>1</PairStatus>"), std::string::npos) << reply.body;
      if (i == 0) {
        // The first one starts the re-probe and waits for it a bounded while.
        // That it did not wait for the whole probe the host says itself; the
        // time also holds the flood's backlog of handshakes, which a loaded
        // machine stretches, so it decides only where the probe was quick.
        const bool answered_beside_the_probe = took < 1s || host_->wait_output("Encoder probe continues in the background", 5s);
        EXPECT_TRUE(answered_beside_the_probe) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                                                             << host_->out();
      } else {
        EXPECT_LT(took, 1s) << "request " << i;
      }
      std::cout << "[ figures  ] /serverinfo " << i << " during the flood in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                << " ms\n";
    }
    flood.stop();
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

}  // namespace
