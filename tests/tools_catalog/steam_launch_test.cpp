// The Steam launcher's own pieces in this process: the command line and its
// value rules, the limit text, the printable check, the metadata guard and
// the frame-limiter state file.
#include "steam_launch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalog_fixture.h"
#include "support/process.h"

namespace {

  namespace sl = steam_launch;
  namespace fs = std::filesystem;
  using catalog_test::scoped_env_t;
  using catalog_test::temp_dir_t;

  std::vector<std::string> words(const std::string &text) {
    std::istringstream in {text};
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
      out.push_back(w);
    }
    return out;
  }

  std::optional<sl::arguments_t> parse(const std::vector<std::string> &args) {
    std::vector<const char *> argv {"quillmere-steam-launch"};
    for (const auto &a : args) {
      argv.push_back(a.c_str());
    }
    return sl::parse_arguments(static_cast<int>(argv.size()), argv.data());
  }

  TEST(steam_launch_arguments, value_table) {
    struct case_t {
      std::vector<std::string> args;
      bool accepted;
    };
    const auto d = [](const std::string &text) {
      return words(text);
    };
    const std::vector<std::string> big_open {"--big-picture", "steam://open/bigpicture"};
    const case_t cases[] {
      {big_open, true},
      {{"--big-picture", "steam://close/bigpicture"}, true},
      {{"--big-picture", "steam://open/bigpicture", "x"}, false},
      {{"--big-picture", "STEAM://OPEN/BIGPICTURE"}, false},
      {{"--big-picture", "steam://open/bigpicture/"}, false},
      {d("620 mangohud 59940 custom 0 late 0 0 1 0 0 0"), true},
      {d("00570 mangohud 60000 custom 0 late 0 0 0 0 0 0"), true},
      {d("620 mangohud 59940 custom 0 late 0 0 1 0 0"), false},  // eleven values: only --global has that count
      {d("--global mangohud 60000 custom 0 late 0 0 hdr 1 0"), true},
      {d("--global mangohud 60000 custom 0 late 0 0 hdr 1 0 0"), false},
      {d("0 mangohud 60000 custom 0 late 0 0 0 0 0 0"), false},
      {d("+620 mangohud 60000 custom 0 late 0 0 0 0 0 0"), false},
      {d("4294967296 mangohud 60000 custom 0 late 0 0 0 0 0 0"), false},
      {d("620 disabled 0 custom 0 late 0 0 0 0 0 0"), false},  // nothing to do
      {d("--global disabled 0 custom 0 late 0 0 sdr 0 0"), true},
      {d("620 disabled 0 custom 0 late 1 0 0 0 0 0"), true},
      {d("620 disabled 0 custom 0 late 0 0 0 0 1 0"), true},
      {d("620 disabled 1000 custom 0 late 0 0 1 0 0 0"), false},
      {d("620 mangohud 999 custom 0 late 0 0 0 0 0 0"), false},
      {d("620 mangohud 1000 custom 0 late 0 0 0 0 0 0"), true},
      {d("620 mangohud 1000000 4 1 early 0 0 0 0 0 0"), true},
      {d("620 mangohud 1000001 custom 0 late 0 0 0 0 0 0"), false},
      {d("620 mangohud 60000 5 0 late 0 0 0 0 0 0"), false},
      {d("620 proton 60000 2 0 late 0 0 0 0 0 0"), false},
      {d("620 proton 60000 custom 1 late 0 0 0 0 0 0"), false},
      {d("620 proton 60000 custom 0 late 0 0 0 0 0 0"), true},
      {d("620 mangohud-proton 60000 custom 0 early 0 0 0 0 0 0"), false},
      {d("620 Mangohud 60000 custom 0 late 0 0 0 0 0 0"), false},
      {d("620 mangohud 60000 custom 0 late 0 1 0 0 0 0"), false},
      {d("--global mangohud 60000 custom 0 late 0 1 sdr 0 0"), false},
      {d("620 mangohud 60000 custom 0 late 1 1 0 0 0 0"), true},
      {d("620 mangohud 60000 custom 0 late 0 0 0 1 0 0"), false},
      {d("--global mangohud 60000 custom 0 late 0 0 sdr10 1 0"), false},
      {d("--global mangohud 60000 custom 0 late 0 0 HDR 0 0"), false},
      {d("620 mangohud 60000 custom 0 late 0 0 0 0 0 1"), false},
      {d("620 mangohud 60000 custom 0 late 0 0 0 0 1 1"), true},
      {d("620 mangohud 060000 custom 0 late 0 0 0 0 0 0"), true},
      {d("620 mangohud 60000 custom true late 0 0 0 0 0 0"), false},
      {{"620", "mangohud", "60000", "custom", "0 ", "late", "0", "0", "0", "0", "0", "0"}, false},
      {{"620", "mangohud", "-60000", "custom", "0", "late", "0", "0", "0", "0", "0", "0"}, false},
      {{}, false},
    };
    for (const auto &c : cases) {
      std::string shown;
      for (const auto &a : c.args) {
        shown += "[" + a + "]";
      }
      EXPECT_EQ(parse(c.args).has_value(), c.accepted) << shown;
    }

    const auto direct = parse(d("00570 mangohud-proton 59940 3 1 late 1 1 1 1 1 1"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->form, sl::form_e::direct);
    EXPECT_EQ(direct->app_id, 570u);
    const auto &o = direct->options;
    EXPECT_EQ(o.provider, "mangohud-proton");
    EXPECT_EQ(o.limit_millihz, 59940u);
    EXPECT_EQ(o.preset, "3");
    EXPECT_TRUE(o.graph && o.smooth && o.queue && o.hdr && o.wayland_hdr_compatibility && o.dualsense_compatibility && o.dualsense_wait);
    const auto global = parse(d("--global proton 60000 custom 0 late 0 0 sdr10 0 1"));
    ASSERT_TRUE(global);
    EXPECT_EQ(global->form, sl::form_e::global);
    EXPECT_FALSE(global->options.hdr) << "only hdr sets it";
    EXPECT_TRUE(global->options.dualsense_compatibility);
    EXPECT_FALSE(global->options.dualsense_wait);
  }

  TEST(steam_launch_arguments, usage_text_and_status) {
    const auto r = test_support::run_process({QUILLMERE_STEAM_LAUNCH, "--global", "mangohud"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "usage: quillmere-steam-launch APPID PROVIDER LIMIT_MILLIHZ PRESET GRAPH METHOD SMOOTH QUEUE HDR WAYLAND_HDR_COMPATIBILITY "
              "DUALSENSE_COMPATIBILITY\n"
              "       quillmere-steam-launch --global PROVIDER LIMIT_MILLIHZ PRESET GRAPH METHOD 0 0 COLOR_MODE "
              "WAYLAND_HDR_COMPATIBILITY DUALSENSE_COMPATIBILITY\n");
  }

  TEST(steam_launch_pieces, limit_text_and_printable_check) {
    const std::pair<std::uint32_t, const char *> limits[] {
      {59940, "59.94"}, {60000, "60"}, {30001, "30.001"}, {1000, "1"}, {144000, "144"}, {1000000, "1000"}, {1500, "1.5"}, {1050, "1.05"},
    };
    for (const auto &[millihz, text] : limits) {
      EXPECT_EQ(sl::format_limit(millihz), text) << millihz;
    }
    EXPECT_FALSE(sl::is_printable_text(nullptr, 10));
    EXPECT_TRUE(sl::is_printable_text("", 0));
    EXPECT_TRUE(sl::is_printable_text("abc", 3));
    EXPECT_FALSE(sl::is_printable_text("abcd", 3));
    EXPECT_FALSE(sl::is_printable_text("a\tb", 10));
    EXPECT_FALSE(sl::is_printable_text("a\x7f", 10));
    EXPECT_TRUE(sl::is_printable_text("caf\xc3\xa9 \xff", 10));
    EXPECT_TRUE(sl::is_printable_text(std::string(64, 'u').c_str(), 64));
    EXPECT_FALSE(sl::is_printable_text(std::string(65, 'u').c_str(), 64));
  }

  TEST(steam_launch_pieces, metadata_guard_caps_and_restores_the_address_space) {
    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &original), 0);
    struct case_t {
      rlim_t current;
      rlim_t armed;
    };
    const case_t cases[] {{RLIM_INFINITY, 536870912}, {268435456, 268435456}, {1073741824, 536870912}};
    for (const auto &c : cases) {
      const rlimit start {c.current, original.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_AS, &start), 0);
      sl::metadata_limits_t guard;
      sl::limit_metadata_parsing(guard);
      ASSERT_TRUE(guard.active);
      rlimit armed {};
      ::getrlimit(RLIMIT_AS, &armed);
      const unsigned alarm_left = ::alarm(0);
      ::alarm(alarm_left);
      sl::restore_metadata_limits(guard);
      rlimit after {};
      ::getrlimit(RLIMIT_AS, &after);
      EXPECT_EQ(armed.rlim_cur, c.armed) << c.current;
      EXPECT_EQ(armed.rlim_max, original.rlim_max);
      EXPECT_GE(alarm_left, 9u);
      EXPECT_EQ(::alarm(0), 0u) << "the restore cancels the alarm";
      EXPECT_EQ(after.rlim_cur, c.current);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &original), 0);
  }

  // A private runtime folder of this process's user, as the state file wants.
  class limiter_state: public ::testing::Test {
  protected:
    void SetUp() override {
      ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    }

    std::string write(const std::string &id = "620", std::uint32_t millihz = 59940) {
      return sl::write_limiter_state(id, "mangohud", true, sl::format_limit(millihz), "custom", "late");
    }

    static std::string slurp(const fs::path &path) {
      return test_support::slurp(path);
    }

    temp_dir_t tmp {"limiter"};
    fs::path runtime = tmp.path();
    fs::path folder = runtime / "quillmere/mangohud";
    scoped_env_t env {{"XDG_RUNTIME_DIR", runtime.string()}};
  };

  TEST_F(limiter_state, eight_lines_in_a_private_folder) {
    const auto before = ::time(nullptr);
    const auto path = write();
    ASSERT_EQ(path, runtime.string() + "/quillmere/mangohud/620.state");
    const auto text = slurp(path);
    const auto lines = words(text);
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string> {"version=2", "provider=mangohud", "limit=59.94", "preset=custom", "always_show_graph=1",
                                         "limiter_method=late"}));
    EXPECT_EQ(lines[6], "owner_pid=" + std::to_string(::getpid()));
    const auto expires = std::stoll(lines[7].substr(8));
    EXPECT_GE(expires, before + 3600);
    EXPECT_LE(expires, ::time(nullptr) + 3600);
    EXPECT_EQ(text.back(), '\n');
    for (const auto &p : {runtime / "quillmere", folder}) {
      EXPECT_EQ(fs::status(p).permissions(), fs::perms::owner_all) << p;
    }
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator {folder}, fs::directory_iterator {}), 1) << "no temporary left";

    EXPECT_NE(slurp(write("620", 30001)).find("\nlimit=30.001\n"), std::string::npos);
    EXPECT_NE(slurp(write("620", 1000)).find("\nlimit=1\n"), std::string::npos);
    const auto other = sl::write_limiter_state("620", "proton", false, "60", "4", "early");
    EXPECT_NE(slurp(other).find("preset=4\nalways_show_graph=0\nlimiter_method=early\n"), std::string::npos);
    const auto odd = sl::write_limiter_state("620", "proton", false, "60", "5", "sideways");
    EXPECT_NE(slurp(odd).find("preset=custom\nalways_show_graph=0\nlimiter_method=late\n"), std::string::npos);
  }

  TEST_F(limiter_state, names_and_refused_runtime_folders) {
    EXPECT_EQ(write("0"), "");
    EXPECT_EQ(write(""), "");
    EXPECT_EQ(write("6a"), "");
    EXPECT_NE(write("00"), "");
    fs::remove_all(runtime / "quillmere");

    struct case_t {
      const char *name;
      std::function<void()> set_up;
    };
    temp_dir_t other {"limiter-link"};
    ::chmod(other.path().c_str(), 0700);
    const case_t cases[] {
      {"unset", [] { ::unsetenv("XDG_RUNTIME_DIR"); }},
      {"relative", [] { ::setenv("XDG_RUNTIME_DIR", "run/user", 1); }},
      {"runtime is a link", [&] {
         fs::create_directory_symlink(other.path(), tmp.path() / "link");
         ::setenv("XDG_RUNTIME_DIR", (tmp.path() / "link").c_str(), 1);
       }},
      {"runtime 0750", [&] { ::chmod(runtime.c_str(), 0750); }},
      {"quillmere 0755", [&] { fs::create_directory(runtime / "quillmere"); ::chmod((runtime / "quillmere").c_str(), 0755); }},
      {"quillmere a link", [&] { fs::create_directory_symlink(other.path(), runtime / "quillmere"); }},
    };
    for (const auto &c : cases) {
      scoped_env_t restore {{"XDG_RUNTIME_DIR", runtime.string()}};
      c.set_up();
      EXPECT_EQ(write(), "") << c.name;
      EXPECT_FALSE(fs::exists(runtime / "quillmere/mangohud")) << c.name;
      EXPECT_TRUE(fs::is_empty(other.path())) << c.name;
      ::chmod(runtime.c_str(), 0700);
      fs::remove(tmp.path() / "link");
      fs::remove(runtime / "quillmere");
    }
  }

  TEST_F(limiter_state, stale_temporary_and_replacement) {
    ASSERT_NE(write(), "");
    const auto stale = folder / ("620.state.tmp-" + std::to_string(::getpid()) + "-0");
    catalog_test::write_file(stale, "crash");
    std::ifstream held {folder / "620.state"};
    ASSERT_NE(write("620", 144000), "");
    EXPECT_EQ(slurp(stale), "crash") << "attempt 1 was used";
    EXPECT_NE(slurp(folder / "620.state").find("limit=144\n"), std::string::npos);
    std::string old((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    EXPECT_NE(old.find("limit=59.94\n"), std::string::npos) << "an open reader keeps the old file";
  }

  TEST_F(limiter_state, removal_creates_nothing) {
    sl::remove_limiter_state("620");
    EXPECT_FALSE(fs::exists(runtime / "quillmere")) << "an absent folder stays absent";
    ASSERT_NE(write(), "");
    sl::remove_limiter_state("0");
    EXPECT_TRUE(fs::exists(folder / "620.state"));
    sl::remove_limiter_state("620");
    EXPECT_FALSE(fs::exists(folder / "620.state"));
  }

}  // namespace

namespace {

  // A child running `argv` until the test ends, in a process group of its
  // own: a shell's own children go with it (an orphaned sleep held the
  // test's output open, and CTest waited its 60 s).
  class running_t {
  public:
    explicit running_t(const std::vector<std::string> &argv) {
      pid_ = ::fork();
      if (pid_ == 0) {
        ::setpgid(0, 0);
        std::vector<char *> args;
        for (const auto &a : argv) {
          args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
      }
      ::setpgid(pid_, pid_);
    }
    ~running_t() {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    running_t(const running_t &) = delete;
    running_t &operator=(const running_t &) = delete;
    pid_t pid() const {
      return pid_;
    }

  private:
    pid_t pid_ = -1;
  };

  // Until the child has become the program (its exe link names it).
  bool became(pid_t pid, const std::filesystem::path &program) {
    const auto target = std::filesystem::canonical(program);
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == target) {
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }

  // steam.pid counts only when it names a Steam client program: by its
  // executable or its first argument, not by "steam" anywhere in a command
  // line (this launcher's own name holds it).
  TEST(steam_launch_pieces, steam_pid_names_a_client_program_only) {
    catalog_test::temp_dir_t tmp {"steam-pid"};
    const auto dir = tmp.path().string();
    const auto client_copy = tmp.path() / "steam";
    std::filesystem::copy_file("/bin/sleep", client_copy);
    running_t client {{client_copy.string(), "60"}};
    running_t named {{"/bin/bash", "-c", "exec -a /usr/lib/steam/steam /bin/sleep 60"}};
    ASSERT_TRUE(became(client.pid(), client_copy));
    ASSERT_TRUE(became(named.pid(), "/bin/sleep"));
    running_t word {{"/bin/sh", "-c", "sleep 60; : steam", "steam-less"}};
    ASSERT_TRUE(became(word.pid(), "/bin/sh"));

    const auto with_pid_file = [&](const std::string &text) {
      catalog_test::write_file(tmp.path() / "steam.pid", text);
      return sl::steam_client_running(dir);
    };
    EXPECT_TRUE(with_pid_file(std::to_string(client.pid()) + "\n")) << "its executable is steam";
    EXPECT_TRUE(with_pid_file(std::to_string(named.pid()))) << "its first argument is /usr/lib/steam/steam";
    EXPECT_FALSE(with_pid_file(std::to_string(word.pid()))) << "\"steam\" elsewhere in the command line";
    EXPECT_FALSE(with_pid_file("+" + std::to_string(client.pid())));
    EXPECT_FALSE(with_pid_file("0"));
    EXPECT_FALSE(with_pid_file(""));
    EXPECT_FALSE(with_pid_file("4294967296"));
    EXPECT_FALSE(sl::steam_client_running(""));
    std::filesystem::remove(tmp.path() / "steam.pid");
    EXPECT_FALSE(sl::steam_client_running(dir));
  }

}  // namespace
