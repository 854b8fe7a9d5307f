// Client and server commands: started without waiting for each other, in the
// given environment, without a shell, and reaped once they end.
#include "stream/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/log_capture.h"
#include "support/process.h"

namespace {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  class commands: public testing::Test {
  protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("commands"); }

    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    proc::environment_t env() {
      proc::environment_t e;
      e.push_back({"PATH", "/usr/bin:/bin"});
      e.push_back({"MARK", "from-env"});
      return e;
    }

    fs::path dir_;
  };

  TEST_F(commands, a_long_first_command_does_not_delay_the_second_and_all_are_reaped) {
    const auto marker = dir_ / "second";
    const auto before = stream::unreaped_commands();
    const auto start = std::chrono::steady_clock::now();
    stream::session::run_do_commands({{"sleep 1", false}, {"touch " + marker.string(), true}}, env());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "the thread body waits for no command";
    EXPECT_TRUE(wait_for([&] { return fs::exists(marker); }, 900ms)) << "second command started while the first sleeps";
    EXPECT_TRUE(wait_for([&] { return stream::unreaped_commands() == before; }, 5000ms)) << "both exits collected";
  }

  TEST_F(commands, commands_see_the_given_environment_and_no_shell) {
    const auto out = dir_ / "env";
    // A shell would expand $MARK and run the redirection; without one the
    // words reach the program as they are.
    stream::session::run_undo_commands({{"sh -c 'echo $MARK > " + out.string() + "'", false}, {"echo $MARK > " + (dir_ / "no").string(), false}}, env());
    ASSERT_TRUE(wait_for([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 3000ms));
    std::ifstream in {out};
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "from-env");
    EXPECT_TRUE(wait_for([] { return stream::unreaped_commands() == 0; }, 5000ms));
    EXPECT_FALSE(fs::exists(dir_ / "no"));
  }

  TEST_F(commands, log_lines_quote_the_folder_and_report_failures) {
    test_support::log_capture_t capture {0, "commands"};
    const auto odd = dir_ / "a&b";
    fs::create_directories(odd);
    const auto program = odd / "run";
    {
      std::ofstream f {program};
      f << "#!/bin/sh\nexit 0\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    const std::string quoted = "'" + program.string() + "'";
    stream::session::run_do_commands({{quoted, false}, {"no-such-program-anywhere", false}}, env());
    stream::run_server_command({"x", "no-such-program-anywhere", false});
    const auto text = capture.out() + capture.file_text();
    capture.stop();
    EXPECT_NE(text.find("Spawning client do command [" + quoted + "] in [\"" + dir_.string() + "/a&&b\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("Spawning client do command [no-such-program-anywhere] in [\"\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("Couldn't spawn [no-such-program-anywhere]: System: "), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to execute server command: "), std::string::npos) << text;
    EXPECT_TRUE(wait_for([] { return stream::unreaped_commands() == 0; }, 5000ms));
  }

}  // namespace
