// The session-helper audio control against a recording stand-in of the
// session-exec program: exact argument vectors, answers and failures.
#include "platform/linux/audio/session_control.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio/context.h"
#include "foundation/log_capture.h"
#include "platform/linux/audio/audio_control.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  std::string read_file(const std::string &path) {
    std::ifstream in {path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  void write_file(const std::string &path, const std::string &text) {
    std::ofstream out {path, std::ios::binary | std::ios::trunc};
    out << text;
  }

  bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Writes the stand-in into `dir` (as `program`): it appends its arguments,
  // joined by "|", as one line to dir/record and answers from files in dir.
  void write_standin(const std::string &dir, const std::string &program) {
    write_file(program, "#!/bin/sh\n"
                        "d='" + dir + "'\n"
                        "sep=''\n"
                        "{ for a in \"$@\"; do printf '%s%s' \"$sep\" \"$a\"; sep='|'; done; echo; } >> \"$d/record\"\n"
                        "case \"$1\" in\n"
                        "  audio-get-default) cat \"$d/default\"; exit $(cat \"$d/default.status\" 2>/dev/null || echo 0) ;;\n"
                        "  audio-list-sinks) cat \"$d/sinks\" 2>/dev/null ;;\n"
                        "  audio-create-null) if [ -f \"$d/answer\" ]; then cat \"$d/answer\"; exit 0; fi; n=$(cat \"$d/next\"); echo $((n + 1)) > \"$d/next\"; printf '%s%s' \"$n\" \"$(cat \"$d/suffix\" 2>/dev/null)\" ;;\n"
                        "  audio-set-default) if [ \"$2\" = bad ]; then echo 'no such sink' >&2; exit 1; fi ;;\n"
                        "  audio-remove-null) exit 5 ;;\n"
                        "  audio-capture) exec cat \"$d/samples\" ;;\n"
                        "esac\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }

  class session_control: public ::testing::Test {
  protected:
    void SetUp() override {
      dir = test_support::make_temp_dir("session-audio");
      program = dir + "/quillmere-session-exec";
      write_standin(dir, program);
      write_file(dir + "/default", "  hostsink \n");
      write_file(dir + "/next", "17\n");
    }

    void TearDown() override {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }

    std::vector<std::string> record() {
      std::vector<std::string> lines;
      std::istringstream in {read_file(dir + "/record")};
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      return lines;
    }

    std::string dir;
    std::string program;
  };

  TEST(session_channel_map, renders_or_refuses) {
    const std::uint8_t identity[8] {0, 1, 2, 3, 4, 5, 6, 7};
    const std::uint8_t swapped[2] {1, 0};
    const std::uint8_t too_big[2] {0, 2};
    EXPECT_EQ(platf::format_session_channel_map(identity, 2), "0,1");
    EXPECT_EQ(platf::format_session_channel_map(identity, 6), "0,1,2,3,4,5");
    EXPECT_EQ(platf::format_session_channel_map(identity, 8), "0,1,2,3,4,5,6,7");
    EXPECT_EQ(platf::format_session_channel_map(swapped, 2), "1,0");
    EXPECT_EQ(platf::format_session_channel_map(too_big, 2), std::nullopt);
    EXPECT_EQ(platf::format_session_channel_map(identity, 0), std::nullopt);
    EXPECT_EQ(platf::format_session_channel_map(identity, 9), std::nullopt);
  }

  TEST(session_module_index, parses_the_leading_number) {
    struct case_t {
      const char *text;
      std::optional<std::uint32_t> index;
    };
    const case_t cases[] {
      {"17\n", 17},
      {"17 and more", 17},
      {"  42\t", 42},
      {"4294967294", 4294967294u},
      {"4294967295", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(platf::parse_module_index(c.text), c.index) << c.text;
    }
  }

  TEST_F(session_control, sink_info_makes_the_null_sinks_and_the_end_removes_them) {
    {
      auto control = platf::make_session_control(program);
      auto sink = control->sink_info();
      ASSERT_TRUE(sink);
      EXPECT_EQ(sink->host, "hostsink");
      ASSERT_TRUE(sink->null);
      EXPECT_EQ(sink->null->surround71, "sink-marrowby-surround71");
    }
    EXPECT_EQ(record(), (std::vector<std::string> {
                          "audio-get-default",
                          "audio-list-sinks",
                          "audio-create-null|stereo|0,1",
                          "audio-list-sinks",
                          "audio-create-null|surround51|0,1,2,3,4,5",
                          "audio-list-sinks",
                          "audio-create-null|surround71|0,1,2,3,4,5,6,7",
                          "audio-remove-null|17",
                          "audio-remove-null|18",
                          "audio-remove-null|19",
                        }));
  }

  TEST_F(session_control, a_listed_sink_is_neither_made_nor_removed) {
    write_file(dir + "/sinks", "3\tsink-marrowby-stereo\tmodule-null-sink.c\n"
                               "sink-marrowby-surround51\n"  // fewer than two tabs: matches nothing
                               "4\tsink-marrowby-surround71\n");
    {
      auto control = platf::make_session_control(program);
      EXPECT_TRUE(control->is_sink_available("sink-marrowby-stereo"));
      EXPECT_FALSE(control->is_sink_available("sink-marrowby-surround51"));
      EXPECT_FALSE(control->is_sink_available("sink-marrowby-surround71"));
      write_file(dir + "/record", "");
      ASSERT_TRUE(control->sink_info());
    }
    EXPECT_EQ(record(), (std::vector<std::string> {
                          "audio-get-default",
                          "audio-list-sinks",
                          "audio-list-sinks",
                          "audio-create-null|surround51|0,1,2,3,4,5",
                          "audio-list-sinks",
                          "audio-create-null|surround71|0,1,2,3,4,5,6,7",
                          "audio-remove-null|17",
                          "audio-remove-null|18",
                        }));
  }

  TEST_F(session_control, answers_of_create_null) {
    struct case_t {
      const char *suffix;
      bool nulls;
    };
    const case_t cases[] {
      {"\n", true},
      {" extra text", true},
    };
    for (const auto &c : cases) {
      write_file(dir + "/suffix", c.suffix);
      write_file(dir + "/record", "");
      write_file(dir + "/next", "17\n");
      auto control = platf::make_session_control(program);
      auto sink = control->sink_info();
      ASSERT_TRUE(sink);
      EXPECT_EQ(sink->null.has_value(), c.nulls) << c.suffix;
    }
    // An answer without leading digits: no null sinks, no log line, the host name still.
    write_file(dir + "/answer", "none\n");
    test_support::log_capture_t log {1, "session"};
    {
      auto control = platf::make_session_control(program);
      auto sink = control->sink_info();
      ASSERT_TRUE(sink);
      EXPECT_FALSE(sink->null);
      EXPECT_EQ(sink->host, "hostsink");
    }
    const auto lines = log.lines();
    EXPECT_TRUE(lines.empty()) << lines.front();
  }

  TEST_F(session_control, failures_are_reported_with_the_helper_text) {
    test_support::log_capture_t log {2, "session"};
    auto control = platf::make_session_control(program);
    EXPECT_EQ(control->set_sink("sink-marrowby-stereo"), 0);
    EXPECT_EQ(control->set_sink("bad"), -1);
    write_file(dir + "/default.status", "3");
    write_file(dir + "/default", "");
    EXPECT_FALSE(control->sink_info());
    auto missing = platf::make_session_control(dir + "/missing-program");
    EXPECT_FALSE(missing->sink_info());
    EXPECT_FALSE(missing->is_sink_available("x"));
    const auto lines = log.lines();
    EXPECT_TRUE(has_line(lines, "Error: Couldn't set session default sink [bad]: no such sink"));
    EXPECT_TRUE(has_line(lines, "Error: Couldn't read session default sink: "));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
      return l.starts_with("Error: Couldn't read session default sink: ") && l.find("missing-program") != std::string::npos;
    }));
  }

  TEST_F(session_control, empty_default_sink_gives_an_empty_host_name) {
    write_file(dir + "/default", "\n");
    test_support::log_capture_t log {2, "session"};
    auto control = platf::make_session_control(program);
    auto sink = control->sink_info();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->host, "");
    EXPECT_TRUE(log.lines().empty());
  }

  TEST_F(session_control, capture_reads_whole_frames_of_the_helper_stream) {
    // Two whole stereo frames of 240 samples and a torn third.
    std::vector<float> samples(240 * 2 * 2 + 10);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(i);
    }
    write_file(dir + "/samples", std::string(reinterpret_cast<const char *>(samples.data()), samples.size() * sizeof(float)));
    test_support::log_capture_t log {2, "session"};
    auto control = platf::make_session_control(program);
    auto mic = control->microphone(platf::identity_speakers, 2, 48000, 240, false, false);
    ASSERT_TRUE(mic);
    std::vector<float> frame(480);
    ASSERT_EQ(mic->sample(frame), platf::capture_status_e::ok);
    EXPECT_EQ(frame[0], 0.0f);
    EXPECT_EQ(frame[479], 479.0f);
    ASSERT_EQ(mic->sample(frame), platf::capture_status_e::ok);
    EXPECT_EQ(frame[0], 480.0f);
    EXPECT_EQ(mic->sample(frame), platf::capture_status_e::error);
    mic.reset();
    EXPECT_EQ(record(), (std::vector<std::string> {"audio-capture|48000|2|240|0,1"}));
    EXPECT_TRUE(has_line(log.lines(), "Error: Session audio capture ended"));
  }

  TEST_F(session_control, a_bad_mapping_starts_no_child) {
    test_support::log_capture_t log {2, "session"};
    auto control = platf::make_session_control(program);
    const std::uint8_t mapping[2] {0, 2};
    EXPECT_FALSE(control->microphone(mapping, 2, 48000, 240, false, false));
    EXPECT_TRUE(record().empty());
    EXPECT_TRUE(has_line(log.lines(), "Error: Refusing invalid session audio channel mapping"));
  }

  TEST_F(session_control, destroying_a_capture_ends_its_child) {
    write_file(dir + "/samples", "");
    std::filesystem::remove(dir + "/samples");
    ::mkfifo((dir + "/samples").c_str(), 0600);  // cat blocks on it for ever
    auto control = platf::make_session_control(program);
    auto mic = control->microphone(platf::identity_speakers, 2, 48000, 240, false, false);
    ASSERT_TRUE(mic);
    mic.reset();  // must not hang
    SUCCEED();
  }

  // Machine-host mode picks the helper at its installed path; the child runs
  // in a private mount namespace with the stand-in placed there.
  TEST(session_control_machine_host, the_context_start_runs_the_installed_helper) {
    auto dir = test_support::make_temp_dir("session-audio-mh");
    auto r = test_support::run_child_scenario("session_control_machine_host_child.DISABLED_run", dir);
    QM_EXPECT_CHILD_PASSED(r);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  TEST(session_control_machine_host_child, DISABLED_run) {
    const auto dir = test_support::child_scenario();
    ASSERT_FALSE(dir.empty());
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      QM_SKIP_MACHINE() << "no private mount namespace: " << std::strerror(errno);
    }
    ASSERT_EQ(::mount("tmpfs", "/usr/libexec", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    std::filesystem::create_directories("/usr/libexec/kestrabel");
    write_standin(dir, platf::session_exec_program);
    write_file(dir + "/default", "desk\n");
    write_file(dir + "/next", "5\n");
    ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    {
      auto ctx = audio::acquire_audio_ctx();
      ASSERT_TRUE(ctx);
      ASSERT_TRUE(ctx->control);
      EXPECT_EQ(ctx->sink.host, "desk");
      EXPECT_TRUE(ctx->sink.null);
    }
    EXPECT_EQ(read_file(dir + "/record"), "audio-get-default\n"
                                          "audio-list-sinks\n"
                                          "audio-create-null|stereo|0,1\n"
                                          "audio-list-sinks\n"
                                          "audio-create-null|surround51|0,1,2,3,4,5\n"
                                          "audio-list-sinks\n"
                                          "audio-create-null|surround71|0,1,2,3,4,5,6,7\n"
                                          "audio-remove-null|5\n"
                                          "audio-remove-null|6\n"
                                          "audio-remove-null|7\n");
  }

}  // namespace
