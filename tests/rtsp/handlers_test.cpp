// DESCRIBE's SDP lines and SETUP's stream types.
#include "rtsp/detail/server.h"

#include <gtest/gtest.h>

#include <shared_mutex>

#include "config/records/config.h"

namespace {

  using rtsp_stream::describe_text;

  bool has_line(const std::string &sdp, const std::string &line) {
    return sdp.find(line + "\n") != std::string::npos;
  }

  TEST(describe, lines_table) {
    rtsp_stream::launch_session_t launch;
    struct {
      const char *name;
      const char *gamepad;
      int mode;
      bool invalidation;
      int hevc;
      int av1;
      int wavelet;
      std::vector<std::string> present;
      std::vector<std::string> absent;
    } const cases[] {
      {"auto pads, encryption off", "auto", 0, false, 0, 0, 0,
       {"a=x-ss-general.featureFlags:3", "a=x-ss-general.encryptionSupported:5", "a=x-ss-general.encryptionRequested:1",
        "sprop-parameter-sets=AAAAAU", "a=rtpmap:98 AV1/90000"},
       {"a=x-nv-video[0].refPicInvalidation:1", "a=rtpmap:99 SABLEWAVE/90000"}},
      {"xone pads, allowed", "xone", 1, true, 1, 2, 0,
       {"a=x-ss-general.featureFlags:1", "a=x-ss-general.encryptionSupported:7", "a=x-ss-general.encryptionRequested:1",
        "a=x-nv-video[0].refPicInvalidation:1", "a=rtpmap:98 AV1/90000"},
       {"sprop-parameter-sets=AAAAAU"}},
      {"switch pads, mandatory, wavelet", "switch", 2, false, 2, 1, 2,
       {"a=x-ss-general.featureFlags:1", "a=x-ss-general.encryptionRequested:7", "a=rtpmap:99 SABLEWAVE/90000",
        "a=x-ss-sablewave.bitstream:186f0393"},
       {"a=rtpmap:98 AV1/90000"}},
      {"ds5", "ds5", 0, false, 0, 0, 0, {"a=x-ss-general.featureFlags:3"}, {}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const auto sdp = describe_text(launch, c.gamepad, c.mode, c.invalidation, c.hevc, c.av1, c.wavelet);
      for (const auto &line : c.present) {
        EXPECT_TRUE(has_line(sdp, line)) << line << "\n" << sdp;
      }
      for (const auto &line : c.absent) {
        EXPECT_FALSE(has_line(sdp, line)) << line;
      }
      EXPECT_EQ(sdp.find('\r'), std::string::npos);
    }
  }

  TEST(describe, surround_lines) {
    rtsp_stream::launch_session_t launch;
    auto sdp = describe_text(launch, "auto", 0, false, 0, 0, 0);
    const std::string prefix = "a=fmtp:97 surround-params=";
    const std::vector<std::string> table {"21101", "21101", "642012453", "660012345", "85301245367", "88001234567"};
    std::string expected;
    for (const auto &t : table) {
      expected += prefix + t + "\n";
    }
    EXPECT_NE(sdp.find(expected), std::string::npos) << sdp;

    launch.surround_params = "642012345";
    sdp = describe_text(launch, "auto", 0, false, 0, 0, 0);
    EXPECT_NE(sdp.find(prefix + "642012345\n" + prefix + "642012345\n" + expected), std::string::npos) << sdp;
    std::size_t count = 0;
    for (auto at = sdp.find(prefix); at != std::string::npos; at = sdp.find(prefix, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 8u);
  }

  TEST(setup, stream_types) {
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.port = 30000;
    }
    struct {
      const char *target;
      bool found;
      int port;
      bool control;
    } const cases[] {
      {"streamid=video/0/0", true, 30009, false},
      {"streamid=audio/0/0", true, 30011, false},
      {"streamid=control/13/0", true, 30010, true},
      {"streamid=control", true, 30010, true},
      {"streamid=Video/0/0", false, 0, false},
      {"rtsp://h/video", false, 0, false},
      {"", false, 0, false},
    };
    for (const auto &c : cases) {
      const auto r = rtsp_stream::setup_stream(c.target);
      EXPECT_EQ(r.found, c.found) << c.target;
      if (c.found) {
        EXPECT_EQ(r.port, c.port) << c.target;
        EXPECT_EQ(r.control, c.control) << c.target;
      }
    }
    std::unique_lock lk {config::config_lock};
    config::marrowby.port = 47989;
  }

}  // namespace
