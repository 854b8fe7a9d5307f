// The encode driver program end to end: its H.264 output as ffprobe sees it,
// the letterbox of a 1440x1080 capture in a 1920x1080 stream, and its log.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "video_fixture.h"

using namespace video_test;

namespace {

  std::string run(const std::string &command, int &status) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
      status = -1;
      return out;
    }
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
      out.append(buf, n);
    }
    status = pclose(pipe);
    return out;
  }

  std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in {path, std::ios::binary};
    return {std::istreambuf_iterator<char>(in), {}};
  }

  class encode_tool_test: public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test_support::make_temp_dir("encode-tool"); }

    void TearDown() override {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path dir_;
  };

}  // namespace

TEST_F(encode_tool_test, h264_output_probe_letterbox_and_log) {
  int status = 0;
  const auto out = run(std::string {QUILLMERE_ENCODE_TEST_TOOL} + " --out-dir " + dir_.string() + " --frames 10 --capture 1440x1080 --stream 1920x1080 --codecs h264,hevc 2>&1", status);
  ASSERT_EQ(status, 0) << out;
  const auto h264 = dir_ / "h264.h264";
  ASSERT_TRUE(std::filesystem::exists(h264)) << out;

  if (std::string {FFPROBE_EXECUTABLE}.empty() || std::string {FFPROBE_EXECUTABLE}.find("NOTFOUND") != std::string::npos) {
    ADD_FAILURE() << "ffprobe is missing (Debian package ffmpeg)";
  } else {
    const auto probe = run(std::string {FFPROBE_EXECUTABLE} + " -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height,has_b_frames -of default=noprint_wrappers=1 " + h264.string(), status);
    ASSERT_EQ(status, 0) << probe;
    EXPECT_NE(probe.find("codec_name=h264\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=High\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=1920\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=1080\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("has_b_frames=0\n"), std::string::npos) << probe;
    const auto hevc = run(std::string {FFPROBE_EXECUTABLE} + " -v error -select_streams v:0 -show_entries stream=codec_name,color_range,color_primaries -of default=noprint_wrappers=1 " + (dir_ / "hevc.hevc").string(), status);
    EXPECT_NE(hevc.find("codec_name=hevc\n"), std::string::npos) << hevc;
    EXPECT_NE(hevc.find("color_primaries=bt709\n"), std::string::npos) << hevc;
  }

  const auto frames = decode(AV_CODEC_ID_H264, read_file(h264));
  ASSERT_EQ(frames.size(), 10u);
  const auto &f = *frames[0];
  for (int y : {0, 540, 1079}) {
    for (int x = 0; x < 240; x += 7) {
      ASSERT_LT(f.data[0][y * f.linesize[0] + x], 24) << x << ',' << y;
    }
    for (int x = 1680; x < 1920; x += 7) {
      ASSERT_LT(f.data[0][y * f.linesize[0] + x], 24) << x << ',' << y;
    }
    EXPECT_GT(f.data[0][y * f.linesize[0] + 960], 200);
  }

  // The log sink writes every line to standard output too.
  const auto &log = out;
  for (const char *line : {"Info: Creating encoder [libx264]", "Info: Color coding: SDR (Rec. 709)", "Info: Color depth: 8-bit", "Info: Color range: MPEG", "Info: Creating encoder [libx265]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(encode_tool_test, software_encoder_offers_no_av1) {
  int status = 0;
  const auto out = run(std::string {QUILLMERE_ENCODE_TEST_TOOL} + " --out-dir " + dir_.string() + " --frames 2 --codecs av1 2>&1", status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("av1: no session"), std::string::npos) << out;
  // Probing never passes the empty AV1 entry, so the session is refused before FFmpeg.
  EXPECT_NE(out.find("Error: software:  mode not supported"), std::string::npos) << out;
}
