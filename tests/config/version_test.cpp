// The --version front door.
#include <gtest/gtest.h>
#include <regex>

#include "support/process.h"

TEST(version, prints_name_version_and_commit) {
  auto r = test_support::run_process(test_support::quillmere_argv({"--version"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex {"Quillmere version: 2\\.0\\.0 commit: [0-9a-f]{40}\n"})) << r.out;
}
