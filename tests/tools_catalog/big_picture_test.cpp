// Big Picture open and close as the desktop user: the baseline file, the
// games ended at close and the ones left alone, the failures that only
// empty the baseline, and Steam getting the URL whatever happened. The
// launcher logs to the system log only: busybox syslogd reads /dev/log on a
// tmpfs /dev of the fixture's mount namespace.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "launch_session.h"

namespace {

  namespace fs = std::filesystem;
  using namespace catalog_tools_test;

  constexpr char baseline_path[] = "/run/user/1001/quillmere-big-picture.json";
  constexpr char syslog_path[] = "/run/quillmere-test/syslog";
  constexpr char open_url[] = "steam://open/bigpicture";
  constexpr char close_url[] = "steam://close/bigpicture";

  class big_picture: public steam_launch_session {
  protected:
    void SetUp() override {
      start(false);
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      ASSERT_EQ(start_syslog(), "");
      start_steam();
    }

    void TearDown() override {
      for (const pid_t pid : started_) {
        ::kill(pid, SIGKILL);
      }
      if (syslogd_ > 0) {
        ::kill(syslogd_, SIGTERM);
        ::waitpid(syslogd_, nullptr, 0);
      }
      steam_launch_session::TearDown();
    }

    // A tmpfs /dev with the few devices programs open, and a syslogd on its
    // /dev/log; the machine's /dev is not touched.
    std::string start_syslog() {
      const std::string keep = "/run/quillmere-test/dev";
      ::mkdir(keep.c_str(), 0755);
      const char *devices[] {"null", "zero", "urandom", "random"};
      for (const char *name : devices) {
        const auto saved = keep + "/" + name;
        ::close(::open(saved.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        if (::mount(("/dev/" + std::string {name}).c_str(), saved.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return "bind of /dev/" + std::string {name};
        }
      }
      if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        return "tmpfs on /dev";
      }
      for (const char *name : devices) {
        const auto device = "/dev/" + std::string {name};
        ::close(::open(device.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        if (::mount((keep + "/" + name).c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return "bind onto " + device;
        }
      }
      const char *argv[] {"/usr/bin/busybox", "syslogd", "-n", "-O", syslog_path, nullptr};
      if (::posix_spawn(&syslogd_, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        return "busybox syslogd";
      }
      if (!wait_until([] { return ::access("/dev/log", F_OK) == 0; }, std::chrono::seconds {20})) {
        return "no /dev/log";
      }
      return {};
    }

    test_support::process_result_t big(const char *url) {
      return launch(std::string {"--big-picture "} + url);
    }

    // A process of deskuser started now with `entry` in its environment;
    // runs `program` (a copy of sleep).
    pid_t start_game(const std::string &entry, const std::string &program = "/bin/sleep") {
      const auto r = session.run_as_desk({"/bin/sh", "-c", "env " + entry + " " + program + " 120 < /dev/null > /dev/null 2>&1 & echo $!"});
      const pid_t pid = static_cast<pid_t>(std::stol(r.out));
      started_.push_back(pid);
      // Until `env` has become the program, its environment is the shell's.
      const auto target = fs::canonical(program);
      EXPECT_TRUE(wait_until(
        [&] {
          std::error_code ec;
          return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == target;
        },
        std::chrono::seconds {20}));
      return pid;
    }

    static bool alive(pid_t pid) {
      const auto stat = test_support::slurp("/proc/" + std::to_string(pid) + "/stat");
      const auto close = stat.rfind(')');
      return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }

    static std::string syslog_text() {
      return test_support::slurp(syslog_path);
    }

    static bool logged(const std::string &line) {
      return wait_until([&] { return syslog_text().find(line) != std::string::npos; }, std::chrono::seconds {20});
    }

    static std::uint64_t boot_ticks() {
      timespec now {};
      ::clock_gettime(CLOCK_BOOTTIME, &now);
      const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
      return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000ULL;
    }

    std::size_t steam_urls(const char *url) {
      const auto log = fixture_t::record_of("steam.log");
      const std::string line = std::string {"argv: /usr/bin/steam "} + url + "\n";
      std::size_t count = 0;
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++count;
      }
      return count;
    }

  public:
    void games_started_under_big_picture_end_at_close();
    void failures_empty_the_baseline_and_steam_still_starts();

  protected:
    pid_t syslogd_ = -1;
    std::vector<pid_t> started_;
  };

  // Every process of deskuser on the machine is seen by the clean-up, so the
  // open and close cases run one after the other in one test: a game of one
  // would be a candidate of another's close.
  TEST_F(big_picture, open_close_and_the_failures_that_only_empty_the_baseline) {
    games_started_under_big_picture_end_at_close();
    if (HasFatalFailure()) {
      return;
    }
    ::truncate(syslog_path, 0);
    failures_empty_the_baseline_and_steam_still_starts();
  }

  void big_picture::games_started_under_big_picture_end_at_close() {
    const pid_t earlier = start_game("SteamAppId=570");
    auto r = big(open_url);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "") << "the system log only";
    EXPECT_EQ(steam_urls(open_url), 1u);

    struct stat info {};
    ASSERT_EQ(::stat(baseline_path, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, fixture_t::desk_uid);
    const auto baseline = nlohmann::json::parse(test_support::slurp(baseline_path));
    EXPECT_EQ(baseline["version"], 2);
    const auto started_after = baseline["started_after_ticks"].get<std::uint64_t>();
    EXPECT_GT(started_after, 0u);
    bool earlier_listed = false;
    std::uint64_t last = 0;
    for (const auto &entry : baseline["pids"]) {
      EXPECT_GT(entry[0].get<std::uint64_t>(), last) << "ascending";
      last = entry[0].get<std::uint64_t>();
      if (entry[0] == earlier) {
        earlier_listed = true;
        EXPECT_EQ(entry[1], 570);
      }
    }
    EXPECT_TRUE(earlier_listed) << baseline.dump();

    // Started after the opening (a later clock tick than the baseline's).
    ASSERT_TRUE(wait_until([&] { return boot_ticks() > started_after + 1; }, std::chrono::seconds {5}));
    const pid_t game = start_game("SteamAppId=620");
    const pid_t later_570 = start_game("SteamAppId=570");
    fs::copy_file("/bin/sleep", "/usr/bin/steamwebhelper");
    const pid_t helper = start_game("SteamAppId=620", "/usr/bin/steamwebhelper");
    const pid_t plain = start_game("PLAIN=1");
    // Entries that are no application id.
    const pid_t empty_id = start_game("SteamAppId=");
    const pid_t letter_id = start_game("SteamAppId=620x");
    const pid_t large_id = start_game("SteamAppId=4294967296");

    r = big(close_url);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(logged("Big Picture game cleanup: TERM=1 KILL=0 skipped=0 complete=yes")) << syslog_text();
    EXPECT_NE(syslog_text().find("quillmere-steam-launch["), std::string::npos) << "the launcher's identity";
    EXPECT_FALSE(alive(game));
    for (const pid_t survivor : {earlier, later_570, helper, plain, empty_id, letter_id, large_id}) {
      EXPECT_TRUE(alive(survivor)) << survivor;
    }
    EXPECT_EQ(steam_urls(close_url), 1u);
    EXPECT_EQ(fs::file_size(baseline_path), 0u) << "consumed";

    // A second close finds nothing to do and says nothing.
    const auto before = syslog_text();
    EXPECT_EQ(big(close_url).exit_code, 0);
    EXPECT_EQ(steam_urls(close_url), 2u);
    EXPECT_EQ(syslog_text(), before);
  }

  void big_picture::failures_empty_the_baseline_and_steam_still_starts() {
    const std::string options = session.home() + "/.config/quillmere/steam-big-picture.json";
    // "close-games" false: an empty baseline, and the close ends nothing.
    fs::create_directories(fs::path {options}.parent_path());
    chown_tree(session.home() + "/.config");
    fixture_t::write_file(options, "{\"close-games\": false}", 0644, fixture_t::desk_uid, fixture_t::desk_gid);
    EXPECT_EQ(big(open_url).exit_code, 0);
    EXPECT_EQ(fs::file_size(baseline_path), 0u);
    start_game("SteamAppId=620");
    EXPECT_EQ(big(close_url).exit_code, 0);
    EXPECT_EQ(syslog_text().find("Big Picture game cleanup"), std::string::npos) << syslog_text();

    struct case_t {
      const char *name;
      std::function<void()> prepare;
      const char *url;
      const char *logged;  // null: nothing about clean-up
    };
    int held = -1;
    const case_t cases[] {
      {"close-games as a string",
       [&] { fixture_t::write_file(options, "{\"close-games\": \"false\"}", 0644, fixture_t::desk_uid, fixture_t::desk_gid); }, open_url,
       "Big Picture game cleanup unavailable: [json.exception.type_error.302] type must be boolean, but is string"},
      {"version 3",
       [] { fixture_t::write_file(baseline_path, "{\"pids\":[],\"started_after_ticks\":0,\"version\":3}", 0600, 1001, 1001); }, close_url,
       "Big Picture game cleanup unavailable: unknown baseline version"},
      {"over 4 MiB", [] { fixture_t::write_file(baseline_path, std::string(4194305, ' '), 0600, 1001, 1001); }, close_url, nullptr},
      {"mode 0644", [] { fixture_t::write_file(baseline_path, "", 0644, 1001, 1001); }, open_url,
       "Big Picture game cleanup unavailable: cannot lock session state"},
      {"locked by another",
       [&] {
         fixture_t::write_file(baseline_path, "", 0600, 1001, 1001);
         held = ::open(baseline_path, O_RDWR | O_CLOEXEC);
         ::flock(held, LOCK_EX);
       },
       open_url, "Big Picture game cleanup unavailable: cannot lock session state"},
      {"a link", [] {
         ::unlink(baseline_path);
         ::symlink("/run/user/1001/elsewhere.json", baseline_path);
       },
       close_url, "Big Picture game cleanup unavailable: cannot lock session state"},
    };
    for (const auto &c : cases) {
      ::truncate(syslog_path, 0);
      c.prepare();
      const auto urls = steam_urls(c.url);
      const auto r = big(c.url);
      EXPECT_EQ(r.exit_code, 0) << c.name;
      EXPECT_EQ(steam_urls(c.url), urls + 1) << c.name << ": Steam still gets the URL";
      if (c.logged) {
        EXPECT_TRUE(logged(c.logged)) << c.name << "\n" << syslog_text();
      } else {
        // Nothing to wait for: a marker logged after the run shows the log
        // is complete up to it.
        session.run_as_desk({"/usr/bin/logger", "marker"});
        EXPECT_TRUE(logged("marker"));
        EXPECT_EQ(syslog_text().find("Big Picture game cleanup"), std::string::npos) << c.name << "\n" << syslog_text();
      }
      if (std::string {c.name} != "mode 0644" && std::string {c.name} != "a link" && std::string {c.name} != "locked by another") {
        EXPECT_EQ(fs::file_size(baseline_path), 0u) << c.name << ": emptied";
      }
      if (held >= 0) {
        ::close(held);
        held = -1;
      }
    }
    EXPECT_FALSE(fs::exists("/run/user/1001/elsewhere.json")) << "a link is not followed";
  }

}  // namespace
