// Per-run log files: naming, byte order mark, mode, backup of log_path,
// rotation and the clean-up of old runs, all in private temporary folders.
#include "foundation/log_file.h"

#include "foundation/detail/session_log.h"
#include "foundation/logging.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using test_support::log_capture_t;
using test_support::slurp;

namespace {

  constexpr std::string_view bom {"\xEF\xBB\xBF"};

  class temp_dir_t {
  public:
    temp_dir_t(): path_ {test_support::make_temp_dir("logfile")} {}

    ~temp_dir_t() {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }

    const fs::path &path() const { return path_; }

  private:
    fs::path path_;
  };

  void write_log_text(const fs::path &path, std::string_view text) {
    std::ofstream out {path, std::ios::binary};
    out << text;
  }

  std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator {dir}) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Starts logging with standard output captured; stops it on destruction.
  class run_t {
  public:
    run_t(int min_level, const std::string &log_path) {
      saved_ = std::cout.rdbuf(out_.rdbuf());
      guard_ = logging::init(min_level, log_path);
    }

    ~run_t() {
      guard_.reset();
      std::cout.rdbuf(saved_);
    }

    std::string out() {
      logging::flush();
      return out_.str();
    }

  private:
    std::ostringstream out_;
    std::streambuf *saved_;
    std::unique_ptr<logging::deinit_t> guard_;
  };

  mode_t log_mode_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

}  // namespace

TEST(log_file, first_run_names_file_by_start_time_with_bom_and_owner_only_mode) {
  temp_dir_t tmp;
  const std::string log_path = (tmp.path() / "quillmere.log").string();
  {
    run_t run {2, log_path};
    QM_LOG(info) << "hello";
    const std::string out = run.out();

    EXPECT_TRUE(logging::session_logs_ready);
    EXPECT_EQ(logging::session_log_directory, tmp.path() / "logs");
    EXPECT_EQ(logging::session_log_prefix, "quillmere");
    const std::string name = logging::session_log_file.filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex {R"(quillmere-\d{8}-\d{6}-\d{3}\.log)"})) << name;
    EXPECT_EQ(logging::session_log_file.parent_path(), tmp.path() / "logs");

    const std::string file = slurp(logging::session_log_file);
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(file.substr(0, 3), bom);
    EXPECT_EQ(file.substr(3), out);
    EXPECT_NE(out.find("]: Info: hello\n"), std::string::npos);
    EXPECT_EQ(log_mode_of(logging::session_log_file), 0600u);
  }
  // No file under log_path: no backup, nothing printed about it.
  EXPECT_FALSE(fs::exists(log_path));
  EXPECT_FALSE(fs::exists(log_path + ".backup"));
}

TEST(log_file, log_path_moves_to_backup_replacing_an_older_one) {
  temp_dir_t tmp;
  const std::string log_path = (tmp.path() / "quillmere.log").string();
  write_log_text(log_path, "previous run");
  write_log_text(log_path + ".backup", "older run");
  run_t run {2, log_path};
  EXPECT_EQ(run.out(), "");
  EXPECT_FALSE(fs::exists(log_path));
  EXPECT_EQ(slurp(log_path + ".backup"), "previous run");
}

TEST(log_file, log_path_directory_is_moved_or_kept_as_the_log_folder) {
  temp_dir_t tmp;
  const fs::path dir = tmp.path() / "quillmere.log";
  fs::create_directory(dir);
  {
    // Nothing in the way: the directory is moved aside like a file.
    run_t run {2, dir.string()};
    EXPECT_EQ(run.out(), "");
    EXPECT_TRUE(fs::is_directory(dir.string() + ".backup"));
    EXPECT_EQ(logging::session_log_directory, tmp.path() / "logs");
  }
  fs::create_directory(dir);
  write_log_text(dir.string() + ".backup/keep", "x");
  {
    // A non-empty backup directory in the way: the move fails, says so on
    // standard output, and the directory itself becomes the log folder.
    run_t run {2, dir.string()};
    EXPECT_EQ(run.out().rfind("Failed to rotate log file: ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(logging::session_log_directory, dir);
    EXPECT_EQ(logging::session_log_prefix, "quillmere");
  }
}

TEST(log_file, folder_and_prefix_follow_log_path) {
  temp_dir_t tmp;
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(tmp.path());
  struct case_t {
    std::string log_path;
    fs::path directory;
    std::string prefix;
  };
  const case_t cases[] {
    {"", tmp.path() / "logs", "quillmere"},
    {"host.log", tmp.path() / "logs", "host"},
    {(tmp.path() / "conf" / "quillmere.log").string(), tmp.path() / "conf" / "logs", "quillmere"},
    {(tmp.path() / "mylogs").string(), tmp.path() / "mylogs", "mylogs"},
    {(tmp.path() / "a" / "b.c.txt").string(), tmp.path() / "a" / "logs", "b.c"},
  };
  for (const auto &c : cases) {
    run_t run {2, c.log_path};
    QM_LOG(info) << "x";
    run.out();
    EXPECT_EQ(fs::absolute(logging::session_log_directory), c.directory) << c.log_path;
    EXPECT_EQ(logging::session_log_prefix, c.prefix) << c.log_path;
    EXPECT_TRUE(fs::is_regular_file(logging::session_log_file)) << c.log_path;
  }
  fs::current_path(saved_cwd);
}

TEST(log_file, unusable_log_folder_leaves_standard_output_working) {
  temp_dir_t tmp;
  write_log_text(tmp.path() / "blocker", "a file where the folder should be");
  run_t run {2, (tmp.path() / "blocker" / "quillmere.log").string()};
  QM_LOG(info) << "first";
  QM_LOG(info) << "second";
  const std::string out = run.out();
  EXPECT_NE(out.find("Info: first\n"), std::string::npos);
  EXPECT_NE(out.find("Info: second\n"), std::string::npos);
}

TEST(log_file, start_keeps_the_29_newest_earlier_runs) {
  temp_dir_t tmp;
  const fs::path logs = tmp.path() / "logs";
  fs::create_directory(logs);
  for (int i = 0; i < 35; ++i) {
    char key[64];
    std::snprintf(key, sizeof(key), "quillmere-20240101-0000%02d-000", i);
    write_log_text(logs / (std::string(key) + ".log"), "x");
    if (i % 2 == 0) {
      write_log_text(logs / (std::string(key) + ".log.1"), "x");
    }
  }
  // Names that are not files of a run stay whatever happens.
  const std::vector<std::string> strangers {"quillmere-.log", "quillmereX-1.log", "other-1.log", "quillmere-1.txt"};
  for (const auto &name : strangers) {
    write_log_text(logs / name, "x");
  }
  fs::create_directory(logs / "quillmere-0dir.log");

  {
    run_t run {2, (tmp.path() / "quillmere.log").string()};
    run.out();
  }
  const auto entries = logging::list_session_logs(logs, "quillmere");
  std::set<std::string> keys;
  for (const auto &e : entries) {
    keys.insert(e.session_key);
  }
  ASSERT_EQ(keys.size(), 30u);
  EXPECT_EQ(*keys.begin(), "quillmere-20240101-000006-000");
  for (int i = 0; i < 6; ++i) {
    char key[64];
    std::snprintf(key, sizeof(key), "quillmere-20240101-0000%02d-000", i);
    EXPECT_FALSE(fs::exists(logs / (std::string(key) + ".log"))) << key;
    EXPECT_FALSE(fs::exists(logs / (std::string(key) + ".log.1"))) << key;
  }
  for (const auto &name : strangers) {
    EXPECT_TRUE(fs::exists(logs / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(logs / "quillmere-0dir.log"));
}

TEST(log_file, listing_matches_and_orders_run_files) {
  temp_dir_t tmp;
  const fs::path d = tmp.path();
  for (const char *name : {"p-b.log.2", "p-b.log", "p-b.log.10", "p-b.log.1", "p-a.log.x", "p-.log", "p.log", "pa-1.log", "p-c.txt"}) {
    write_log_text(d / name, "x");
  }
  fs::create_symlink(d / "p-b.log", d / "p-link.log");
  fs::create_symlink(d / "missing", d / "p-dangling.log");

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto &e : logging::list_session_logs(d, "p")) {
    EXPECT_EQ(e.path.parent_path(), d);
    got.emplace_back(e.session_key, e.path.filename().string());
  }
  const std::vector<std::pair<std::string, std::string>> expected {
    {"p-a", "p-a.log.x"},
    {"p-b", "p-b.log"},
    {"p-b", "p-b.log.1"},
    {"p-b", "p-b.log.10"},
    {"p-b", "p-b.log.2"},
    {"p-link", "p-link.log"},
  };
  EXPECT_EQ(got, expected);

  EXPECT_TRUE(logging::list_session_logs(d / "absent", "p").empty());
  // A prefix holding ".log" can never match.
  write_log_text(d / "x.log-1.log", "x");
  EXPECT_TRUE(logging::list_session_logs(d, "x.log").empty());

  EXPECT_TRUE(logging::file_name_less("/z/a.log", "/a/a.log.1"));
  EXPECT_FALSE(logging::file_name_less("/a/a.log.1", "/z/a.log"));
}

TEST(log_file, rotation_keeps_the_current_file_and_four_newest_parts) {
  temp_dir_t tmp;
  std::string out;
  fs::path current;
  {
    run_t run {2, (tmp.path() / "quillmere.log").string()};
    const std::string payload(4000, 'r');
    // A little over 12 MiB of log text: six rotations.
    const std::uint64_t target = 12 * 1024 * 1024 + 100'000;
    std::uint64_t total = 0;
    for (int i = 0; total < target; ++i) {
      QM_LOG(info) << i << ' ' << payload;
      total += 4000 + 40;
    }
    out = run.out();
    current = logging::session_log_file;
  }
  ASSERT_GT(out.size(), 12u * 1024 * 1024);
  ASSERT_LT(out.size(), 14u * 1024 * 1024);

  const std::string base = current.string();
  EXPECT_FALSE(fs::exists(base + ".1"));
  EXPECT_FALSE(fs::exists(base + ".2"));
  EXPECT_FALSE(fs::exists(base + ".7"));
  std::string tail;
  for (int n = 3; n <= 6; ++n) {
    const std::string part = slurp(base + "." + std::to_string(n));
    ASSERT_EQ(part.size(), logging::session_log_byte_limit + 3) << n;
    EXPECT_EQ(part.substr(0, 3), bom);
    EXPECT_EQ(log_mode_of(base + "." + std::to_string(n)), 0600u);
    tail += part.substr(3);
  }
  const std::string last = slurp(current);
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(last.substr(0, 3), bom);
  tail += last.substr(3);
  // The files hold exactly the newest text of standard output, split at the limit.
  ASSERT_LE(tail.size(), out.size());
  EXPECT_TRUE(out.compare(out.size() - tail.size(), tail.size(), tail) == 0);
  EXPECT_EQ(out.size() - tail.size(), 2 * logging::session_log_byte_limit);
}

TEST(log_file, record_crossing_the_limit_is_split_between_files) {
  temp_dir_t tmp;
  {
    logging::session_log_stream stream {tmp.path(), "k", 100, 4};
    ASSERT_TRUE(stream.buffer().open_current());
    stream << std::string(90, 'a');
    stream << "0123456789" << "ABCDEFGHIJ";
    stream.flush();
    EXPECT_TRUE(stream.good());
  }
  EXPECT_EQ(slurp(tmp.path() / "k.log.1"), std::string(bom) + std::string(90, 'a') + "0123456789");
  EXPECT_EQ(slurp(tmp.path() / "k.log"), std::string(bom) + "ABCDEFGHIJ");
}

TEST(log_file, small_limit_rotation_drops_oldest_parts) {
  temp_dir_t tmp;
  {
    logging::session_log_stream stream {tmp.path(), "k", 10, 4};
    for (int i = 0; i < 8; ++i) {
      stream << std::string(10, static_cast<char>('a' + i));
    }
    stream.flush();
  }
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string> {"k.log", "k.log.4", "k.log.5", "k.log.6", "k.log.7"}));
  EXPECT_EQ(slurp(tmp.path() / "k.log.4"), std::string(bom) + std::string(10, 'd'));
  EXPECT_EQ(slurp(tmp.path() / "k.log"), std::string(bom) + std::string(10, 'h'));
}

TEST(log_file, reopened_file_is_truncated_and_owner_only) {
  temp_dir_t tmp;
  write_log_text(tmp.path() / "k.log", "stale content");
  ::chmod((tmp.path() / "k.log").c_str(), 0644);
  logging::session_log_stream stream {tmp.path(), "k"};
  ASSERT_TRUE(stream.buffer().open_current());
  stream << "new";
  stream.flush();
  EXPECT_EQ(slurp(tmp.path() / "k.log"), std::string(bom) + "new");
  EXPECT_EQ(log_mode_of(tmp.path() / "k.log"), 0600u);
}

// A link planted under the log's name is not followed: what it points at
// stays untouched, and the log is written to a file of its own.
TEST(log_file, planted_link_is_not_followed) {
  temp_dir_t tmp;
  const fs::path victim = tmp.path() / "victim";
  write_log_text(victim, "precious");
  ::chmod(victim.c_str(), 0644);
  fs::create_symlink(victim, tmp.path() / "k.log");
  logging::session_log_stream stream {tmp.path(), "k"};
  ASSERT_TRUE(stream.buffer().open_current());
  stream << "line";
  stream.flush();
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(log_mode_of(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(tmp.path() / "k.log"));
  EXPECT_EQ(slurp(tmp.path() / "k.log"), std::string(bom) + "line");
  EXPECT_EQ(log_mode_of(tmp.path() / "k.log"), 0600u);
}

TEST(log_file, stream_without_a_folder_goes_bad_and_stays_bad) {
  temp_dir_t tmp;
  logging::session_log_stream stream {tmp.path() / "absent", "k"};
  EXPECT_FALSE(stream.buffer().open_current());
  stream << "x";
  EXPECT_TRUE(stream.bad());
}

TEST(log_file, init_twice_and_deinit_twice_are_safe) {
  temp_dir_t tmp;
  const std::string log_path = (tmp.path() / "quillmere.log").string();
  run_t first {2, log_path};
  QM_LOG(info) << "one";
  logging::flush();
  const fs::path first_file = logging::session_log_file;
  // Run keys have millisecond resolution; two starts in one millisecond would share a file.
  std::this_thread::sleep_for(std::chrono::milliseconds {5});
  {
    auto again = logging::init(2, log_path);
    ASSERT_NE(again, nullptr);
    QM_LOG(info) << "two";
    logging::flush();
    logging::deinit();
    logging::deinit();
  }
  logging::flush();  // no sink: nothing to wait for
  EXPECT_NE(slurp(first_file).find("Info: one\n"), std::string::npos);
  EXPECT_NE(slurp(logging::session_log_file).find("Info: two\n"), std::string::npos);
}
