// The frame timing trace file: safe opening, buffering and flushing,
// rotation into one previous generation, and a missing folder.
#include "stream/drm_timing_trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/process.h"

namespace {

  namespace fs = std::filesystem;

  std::string read_all(const fs::path &path) {
    std::ifstream in {path, std::ios::binary};
    return {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
  }

  class trace_test: public ::testing::Test {
  protected:
    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }

    fs::path dir = test_support::make_temp_dir("drm_trace");
    fs::path live = dir / "drm-timing.trace";
    fs::path previous = dir / "drm-timing.trace.previous";
  };

}  // namespace

TEST_F(trace_test, file_is_private_and_truncated) {
  {
    std::ofstream old {live};
    old << "old content\n";
  }
  ::chmod(live.c_str(), 0644);
  stream::drm_timing_trace_t trace {dir};
  ASSERT_TRUE(trace.is_open());
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  trace.write_line("kind=rtp frame=1");
  trace.flush();
  EXPECT_EQ(read_all(live), "kind=rtp frame=1\n");
}

TEST_F(trace_test, a_link_in_place_of_the_file_is_not_followed) {
  const fs::path target = dir / "elsewhere";
  {
    std::ofstream out {target};
    out << "keep\n";
  }
  fs::create_symlink(target, live);
  stream::drm_timing_trace_t trace {dir};
  EXPECT_FALSE(trace.is_open());
  trace.write_line("kind=rtp frame=1");
  EXPECT_EQ(read_all(target), "keep\n");
}

TEST_F(trace_test, missing_folder_makes_writes_do_nothing) {
  stream::drm_timing_trace_t trace {dir / "absent"};
  EXPECT_FALSE(trace.is_open());
  trace.write_line("kind=rtp frame=1");
  trace.flush();
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(trace_test, flushes_at_the_1024th_line) {
  stream::drm_timing_trace_t trace {dir};
  const std::string line(20, 'x');
  for (int i = 0; i < 1023; ++i) {
    trace.write_line(line);
  }
  EXPECT_EQ(fs::file_size(live), 0u) << "held in the buffer";
  trace.write_line(line);
  EXPECT_EQ(fs::file_size(live), 1024u * 21);
}

TEST_F(trace_test, rotation_keeps_one_previous_generation) {
  // Lines of 9 bytes plus newline, at most 35 bytes a file: 3 lines each.
  stream::drm_timing_trace_t trace {dir, 35};
  {
    std::ofstream stale {previous};
    stale << "stale\n";
  }
  for (int i = 0; i < 7; ++i) {
    trace.write_line("line " + std::to_string(1000 + i));
  }
  trace.flush();
  EXPECT_EQ(read_all(previous), "line 1003\nline 1004\nline 1005\n");
  EXPECT_EQ(read_all(live), "line 1006\n");
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
