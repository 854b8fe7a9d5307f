// Atomic file replacement: every failure leaves the target as it was and no
// temporary file behind; real files in private temporary folders.
#include "foundation/file_handler.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <deque>
#include <sstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test_support::slurp;

namespace {

  void write_file(const fs::path &path, std::string_view text) {
    std::ofstream out {path, std::ios::binary};
    out << text;
  }

  mode_t mode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Forwards to the native file system; a test can fix the temporary name,
  // script rename results and the read-only answers, and read the call log.
  class scripted_fs_t final: public file_handler::filesystem_t {
  public:
    explicit scripted_fs_t(file_handler::filesystem_t &native): native_ {native} {}

    std::optional<fs::path> fixed_temp;
    std::deque<int> rename_results;  // consumed first; then the real rename
    std::optional<bool> read_only_answer {false};
    bool set_read_only_result = false;
    std::vector<std::string> calls;

    bool exists(const fs::path &p) override {
      calls.push_back("exists");
      return native_.exists(p);
    }

    bool create_directories(const fs::path &p) override {
      calls.push_back("create_directories");
      return native_.create_directories(p);
    }

    std::string read_file(const fs::path &p) override { return native_.read_file(p); }

    bool write_new_file(const fs::path &p, std::string_view c) override {
      calls.push_back("write_new_file");
      return native_.write_new_file(p, c);
    }

    int rename(const fs::path &from, const fs::path &to) override {
      calls.push_back("rename");
      if (before_rename) {
        before_rename();
      }
      if (!rename_results.empty()) {
        const int r = rename_results.front();
        rename_results.pop_front();
        return r;
      }
      return native_.rename(from, to);
    }

    std::optional<bool> read_only(const fs::path &) override {
      calls.push_back("read_only");
      return read_only_answer;
    }

    bool set_read_only(const fs::path &, bool value) override {
      calls.push_back(value ? "set_read_only(true)" : "set_read_only(false)");
      return set_read_only_result;
    }

    void remove(const fs::path &p) override {
      calls.push_back("remove");
      native_.remove(p);
    }

    fs::path temp_path(const fs::path &target) override { return fixed_temp ? *fixed_temp : native_.temp_path(target); }

    std::optional<bool> sync_result;  // else the real sync
    std::vector<fs::path> synced;
    // Runs in place of the rename when set (a crash between write and rename).
    std::function<void()> before_rename;

    bool sync_directory(const fs::path &p) override {
      calls.push_back("sync_directory");
      synced.push_back(p);
      return sync_result ? *sync_result : native_.sync_directory(p);
    }

  private:
    file_handler::filesystem_t &native_;
  };

  class file_handler_test: public ::testing::Test {
  protected:
    void SetUp() override {
      dir = test_support::make_temp_dir("files");
      handler = {file_handler::default_handler().fs, [this](std::string_view text) {
                   reports.emplace_back(text);
                 }};
    }

    void TearDown() override {
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(dir, ec);
    }

    // Names in the folder (recursively) that look like leftover temporary files.
    std::vector<std::string> leftovers() const {
      std::vector<std::string> found;
      for (const auto &e : fs::recursive_directory_iterator {dir}) {
        if (e.path().filename().string().find(".tmp.") != std::string::npos) {
          found.push_back(e.path().string());
        }
      }
      return found;
    }

    fs::path dir;
    file_handler::handler_t handler;
    std::vector<std::string> reports;
  };

}  // namespace

TEST_F(file_handler_test, replaces_content_with_owner_only_file) {
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);

  ASSERT_EQ(handler.write_atomic(target, "new content"), 0);
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u & ~[] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(leftovers().empty());

  ASSERT_EQ(handler.write_atomic(target, ""), 0);
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(file_handler_test, creates_missing_parent_levels) {
  const fs::path target = dir / "one" / "two" / "file.txt";
  ASSERT_EQ(handler.write_atomic(target, "deep"), 0);
  EXPECT_EQ(slurp(target), "deep");
}

TEST_F(file_handler_test, bare_file_name_skips_the_directory_step) {
  const fs::path saved = fs::current_path();
  fs::current_path(dir);
  scripted_fs_t fs_script {*handler.fs};
  file_handler::handler_t h {&fs_script, handler.reporter};
  EXPECT_EQ(h.write_atomic("bare.txt", "x"), 0);
  fs::current_path(saved);
  EXPECT_EQ(slurp(dir / "bare.txt"), "x");
  EXPECT_EQ(fs_script.calls, (std::vector<std::string> {"write_new_file", "rename", "sync_directory"}));
  EXPECT_EQ(fs_script.synced, std::vector<fs::path> {"."});
}

TEST_F(file_handler_test, failures_leave_the_target_and_no_temporary_file) {
  struct case_t {
    const char *name;
    std::function<fs::path(const fs::path &)> arrange;  // returns the target
    std::string report;
  };
  const case_t cases[] {
    {"a regular file stands where the parent should be",
     [](const fs::path &d) {
       write_file(d / "blocker", "keep");
       return d / "blocker" / "sub" / "file";
     },
     "failed to create parent directory"},
    {"the target is a directory",
     [](const fs::path &d) {
       fs::create_directory(d / "target");
       write_file(d / "target" / "inside", "keep");
       return d / "target";
     },
     "failed to replace target file"},
  };
  for (const auto &c : cases) {
    const fs::path sub = dir / std::to_string(&c - cases);
    fs::create_directory(sub);
    const fs::path target = c.arrange(sub);
    reports.clear();
    EXPECT_EQ(handler.write_atomic(target, "new"), -1) << c.name;
    EXPECT_EQ(reports, std::vector<std::string> {c.report}) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  EXPECT_EQ(slurp(dir / "0" / "blocker"), "keep");
  EXPECT_EQ(slurp(dir / "1" / "target" / "inside"), "keep");
}

TEST_F(file_handler_test, symlink_target_is_replaced_not_followed) {
  const fs::path victim = dir / "victim";
  write_file(victim, "victim content");
  const fs::path target = dir / "config.conf";
  fs::create_symlink(victim, target);

  ASSERT_EQ(handler.write_atomic(target, "new"), 0);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(slurp(victim), "victim content");

  // A link to a directory is replaced the same way; the directory stays.
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked");
  ASSERT_EQ(handler.write_atomic(dir / "linked", "file now"), 0);
  EXPECT_EQ(slurp(dir / "linked"), "file now");
  EXPECT_TRUE(fs::is_directory(dir / "real"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(file_handler_test, temporary_path_taken_by_a_file_or_symlink_fails_cleanly) {
  const fs::path target = dir / "state.json";
  write_file(target, "old");
  const fs::path victim = dir / "victim";
  write_file(victim, "victim content");

  scripted_fs_t fs_script {*handler.fs};
  file_handler::handler_t h {&fs_script, handler.reporter};
  const fs::path temp = dir / "state.json.tmp.1.2";
  fs_script.fixed_temp = temp;

  // A file already there: the exclusive open fails and clean-up removes it.
  write_file(temp, "someone else's");
  EXPECT_EQ(h.write_atomic(target, "new"), -1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));

  // A symbolic link there: never followed, the file it names is untouched.
  fs::create_symlink(victim, temp);
  EXPECT_EQ(h.write_atomic(target, "new"), -1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_EQ(slurp(victim), "victim content");

  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(reports, (std::vector<std::string> {"failed to write temporary file", "failed to write temporary file"}));
}

TEST_F(file_handler_test, unwritable_folder_fails_cleanly) {
  const fs::path folder = dir / "locked";
  fs::create_directory(folder);
  const fs::path target = folder / "state.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  ::chmod(folder.c_str(), 0555);

  // Root passes permission checks, so the write runs in a child that has
  // given up root; otherwise it runs here.
  int result = 0;
  if (::geteuid() == 0) {
    int report_pipe[2];
    ASSERT_EQ(::pipe(report_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(report_pipe[0]);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(3);
      }
      file_handler::handler_t h {handler.fs, [&](std::string_view text) {
                                   [[maybe_unused]] auto n = ::write(report_pipe[1], text.data(), text.size());
                                 }};
      ::_exit(h.write_atomic(target, "new") == -1 ? 0 : 1);
    }
    ::close(report_pipe[1]);
    std::string reported;
    char buf[256];
    for (ssize_t n; (n = ::read(report_pipe[0], buf, sizeof(buf))) > 0;) {
      reported.append(buf, static_cast<std::size_t>(n));
    }
    ::close(report_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not give up root";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    reports.push_back(reported);
  } else {
    result = handler.write_atomic(target, "new");
    EXPECT_EQ(result, -1);
  }
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(reports, std::vector<std::string> {"failed to write temporary file"});
  EXPECT_EQ(slurp(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(file_handler_test, read_only_target_retry) {
  struct case_t {
    const char *name;
    std::deque<int> renames;
    std::optional<bool> read_only;
    bool clear_ok;
    int result;
    std::vector<std::string> calls_after_write;
  };
  const case_t cases[] {
    {"other failure: no retry", {2}, true, true, -1, {"rename", "remove"}},
    {"denied, not read-only", {1}, false, true, -1, {"rename", "read_only", "remove"}},
    {"denied, platform cannot tell", {1}, std::nullopt, true, -1, {"rename", "read_only", "remove"}},
    {"denied, attribute cannot be cleared", {1}, true, false, -1, {"rename", "read_only", "set_read_only(false)", "remove"}},
    {"denied, cleared, second rename works", {1}, true, true, 0, {"rename", "read_only", "set_read_only(false)", "rename", "sync_directory"}},
    {"denied, cleared, second rename fails", {1, 2}, true, true, -1,
     {"rename", "read_only", "set_read_only(false)", "rename", "set_read_only(true)", "remove"}},
  };
  for (const auto &c : cases) {
    const fs::path target = dir / "target";
    write_file(target, "old");
    scripted_fs_t fs_script {*handler.fs};
    fs_script.rename_results = c.renames;
    fs_script.read_only_answer = c.read_only;
    fs_script.set_read_only_result = c.clear_ok;
    file_handler::handler_t h {&fs_script, {}};  // no reporter: nothing reported, no crash

    EXPECT_EQ(h.write_atomic(target, "new"), c.result) << c.name;
    std::vector<std::string> expected {"exists", "write_new_file"};
    expected.insert(expected.end(), c.calls_after_write.begin(), c.calls_after_write.end());
    EXPECT_EQ(fs_script.calls, expected) << c.name;
    EXPECT_EQ(slurp(target), c.result == 0 ? "new" : "old") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(file_handler_test, temporary_names_are_next_to_the_target_and_fresh) {
  auto &native = *handler.fs;
  const fs::path a = native.temp_path(dir / "state.json");
  const fs::path b = native.temp_path(dir / "state.json");
  EXPECT_EQ(a.parent_path(), dir);
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex {R"(state\.json\.tmp\.\d+\.\d+\.-?\d+\.\d+)"})) << a;
  EXPECT_NE(a, b);
}

TEST_F(file_handler_test, native_operations) {
  auto &native = *handler.fs;
  EXPECT_FALSE(native.read_only(dir).value_or(true));
  EXPECT_FALSE(native.set_read_only(dir, true));
  EXPECT_EQ(native.rename(dir / "absent", dir / "other"), 2);
  EXPECT_TRUE(native.exists(dir));
  EXPECT_FALSE(native.exists(dir / "absent"));
  fs::create_symlink(dir / "absent", dir / "dangling");
  EXPECT_FALSE(native.exists(dir / "dangling"));
  native.remove(dir / "absent");  // ignored

  write_file(dir / "existing", "x");
  EXPECT_FALSE(native.write_new_file(dir / "existing", "y"));
  EXPECT_EQ(slurp(dir / "existing"), "x");
}

TEST_F(file_handler_test, free_functions) {
  const std::string binary {"a\0b\xff\n", 5};
  ASSERT_EQ(file_handler::write_file_atomic((dir / "x" / "data").string(), binary), 0);
  EXPECT_EQ(file_handler::read_file((dir / "x" / "data").string()), binary);
  EXPECT_EQ(file_handler::read_file((dir / "missing").string()), "");

  EXPECT_TRUE(file_handler::ensure_directory((dir / "p" / "q").string()));
  EXPECT_TRUE(fs::is_directory(dir / "p" / "q"));
  EXPECT_TRUE(file_handler::ensure_directory((dir / "p").string()));
  write_file(dir / "file", "x");
  EXPECT_FALSE(file_handler::ensure_directory((dir / "file" / "sub").string()));
}

TEST_F(file_handler_test, default_handler_logs_failures_as_errors) {
  test_support::log_capture_t cap {2};
  fs::create_directory(dir / "target");
  EXPECT_EQ(file_handler::write_file_atomic((dir / "target").string(), "x"), -1);
  EXPECT_EQ(cap.lines(), std::vector<std::string> {"Error: failed to replace target file"});
}

// The folder is synced after the rename, so the new name is on the disk
// once the write is reported; a sync that fails is reported, yet the file
// has been replaced and the write counts as done.
TEST_F(file_handler_test, folder_is_synced_after_the_rename) {
  for (const bool sync_ok : {true, false}) {
    SCOPED_TRACE(sync_ok ? "sync works" : "sync fails");
    reports.clear();
    const fs::path target = dir / "sub" / "state.json";
    scripted_fs_t fs_script {*handler.fs};
    fs_script.sync_result = sync_ok;
    file_handler::handler_t h {&fs_script, handler.reporter};
    EXPECT_EQ(h.write_atomic(target, "new"), 0);
    EXPECT_EQ(fs_script.calls.back(), "sync_directory");
    EXPECT_EQ(fs_script.synced, std::vector<fs::path> {dir / "sub"});
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(reports, sync_ok ? std::vector<std::string> {} : std::vector<std::string> {"failed to sync the folder of the replaced file"});
  }
  EXPECT_TRUE(handler.fs->sync_directory(dir));
  EXPECT_FALSE(handler.fs->sync_directory(dir / "absent"));
}

// Forks a writer that stops just before its rename and then does what
// `then` says (SIGKILL itself, stop until killed, or exit unreaped); returns
// its process id once its temporary file exists.
template<class Then>
pid_t interrupted_writer(const fs::path &target, Then then) {
  const pid_t child = ::fork();
  if (child == 0) {
    scripted_fs_t fs_script {*file_handler::default_handler().fs};
    fs_script.before_rename = then;
    file_handler::handler_t h {&fs_script, {}};
    h.write_atomic(target, "new state with certificates");
    ::_exit(0);
  }
  return child;
}

// The writer's start in clock ticks after boot, as the kernel reports it.
std::string start_of(pid_t pid) {
  const auto text = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields {text.substr(text.rfind(')') + 1)};
  std::string field;
  for (int i = 0; i < 20; ++i) {
    fields >> field;
  }
  return field;
}

// A writer killed between writing its temporary file and the rename leaves
// a full copy behind; the clean-up removes it and nothing else.
TEST_F(file_handler_test, interrupted_write_leaves_a_temporary_that_the_clean_up_removes) {
  const fs::path target = dir / "state.json";
  write_file(target, "acknowledged");
  const pid_t child = interrupted_writer(target, [] {
    ::raise(SIGKILL);
  });
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(leftovers().size(), 1u);
  EXPECT_NE(leftovers().front().find(".tmp." + std::to_string(child) + "."), std::string::npos);

  // What must stay: a write in progress in this process, other files'
  // temporaries, names not of our form, and folders.
  const auto own = "state.json.tmp." + std::to_string(::getpid()) + "." + start_of(::getpid()) + ".5.6";
  const std::vector<std::string> kept {own, "other.json.tmp." + std::to_string(child) + ".5.6", "state.json.tmp.x",
                                       "state.json.tmp.1.2.3.4.5", "state.json.tmp.", "state.json.bak"};
  for (const auto &name : kept) {
    write_file(dir / name, "keep");
  }
  fs::create_directory(dir / ("state.json.tmp." + std::to_string(child) + ".7.8"));
  // What goes: the dead writer's file, a link of that form, the earlier
  // form without a process id.
  fs::create_symlink(target, dir / ("state.json.tmp." + std::to_string(child) + ".9.9"));
  write_file(dir / "state.json.tmp.123.456", "old form");

  EXPECT_EQ(file_handler::remove_stale_temporaries(target), 3u);
  EXPECT_EQ(slurp(target), "acknowledged") << "a link is removed, not what it points to";
  for (const auto &name : kept) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / ("state.json.tmp." + std::to_string(child) + ".7.8")));
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp.123.456"));
  EXPECT_EQ(file_handler::remove_stale_temporaries(target), 0u);
  EXPECT_EQ(file_handler::remove_stale_temporaries(dir / "absent" / "state.json"), 0u);
}

// A process id that still answers is not enough to keep a temporary file:
// the writer must be that very process (same start) and not a zombie.
TEST_F(file_handler_test, clean_up_knows_the_writer_by_its_id_and_start) {
  const fs::path target = dir / "state.json";
  const auto pid = std::to_string(::getpid());
  const auto start = start_of(::getpid());
  const auto now_ns = std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

  // A writer stopped before its rename runs: its file stays until it dies.
  const pid_t live = interrupted_writer(target, [] {
    ::raise(SIGSTOP);
  });
  ASSERT_GT(live, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, WUNTRACED), live);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(leftovers().size(), 1u);
  const fs::path live_file {leftovers().front()};

  // A writer that ended unreaped (a zombie still answers kill(pid, 0)).
  const pid_t zombie = interrupted_writer(target, [] {
    ::_exit(0);
  });
  ASSERT_GT(zombie, 0);
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), nullptr, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(::kill(zombie, 0), 0);

  struct case_t {
    std::string name;
    bool kept;
  };
  const std::vector<case_t> cases {
    {"state.json.tmp." + pid + "." + start + ".1.2", true},  // this process, writing now
    {"state.json.tmp." + pid + "." + std::to_string(std::stoull(start) + 1) + ".1.2", false},  // an earlier process with this id
    {"state.json.tmp.1." + std::to_string(std::stoull(start_of(1)) + 1) + ".1.2", false},  // a live id, another start
    {"state.json.tmp." + pid + "." + now_ns + ".7", true},  // earlier form: written after this process started
    {"state.json.tmp." + pid + ".5.7", false},  // earlier form: written before this process started
  };
  for (const auto &c : cases) {
    write_file(dir / c.name, "copy");
  }
  EXPECT_EQ(file_handler::remove_stale_temporaries(target), 4u) << "three stale names and the zombie's file";
  for (const auto &c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::exists(live_file)) << "a live writer's file stays";

  ::kill(live, SIGKILL);
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
  EXPECT_EQ(file_handler::remove_stale_temporaries(target), 1u);
  EXPECT_FALSE(fs::exists(live_file));
}

// Reading files a user controls: only regular files, never waiting on a
// FIFO, never more than the cap, whole or only the head.
TEST_F(file_handler_test, regular_file_reads_refuse_other_kinds_and_large_files) {
  write_file(dir / "small", "0123456789");
  write_file(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "small", dir / "link");
  fs::create_directory(dir / "folder");
  struct case_t {
    const char *name;
    std::size_t cap;
    std::optional<std::string> whole;
    std::optional<std::string> head;
  };
  const case_t cases[] {
    {"small", 10, "0123456789", "0123456789"},
    {"small", 9, std::nullopt, "012345678"},
    {"empty", 0, "", ""},
    {"link", 64, "0123456789", "0123456789"},
    {"fifo", 64, std::nullopt, std::nullopt},
    {"zero", 64, std::nullopt, std::nullopt},
    {"folder", 64, std::nullopt, std::nullopt},
    {"absent", 64, std::nullopt, std::nullopt},
  };
  for (const auto &c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(file_handler::read_regular_file(dir / c.name, c.cap), c.whole) << c.name << " " << c.cap;
    EXPECT_EQ(file_handler::read_regular_file_head(dir / c.name, c.cap), c.head) << c.name << " " << c.cap;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds {5}) << c.name;
  }
}
