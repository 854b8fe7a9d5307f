// quillmere-encode-test: encodes frames of a test-pattern display with every
// software encoder FFmpeg offers here, through the same device, session and
// encode step a stream uses, and writes each codec's packets (key frames with
// their parameter-set replacements applied) to <out-dir>/<codec>.<ext>.
//
//   quillmere-encode-test --out-dir DIR [--frames N] [--capture WxH]
//                         [--stream WxH] [--fps N] [--csc N] [--codecs h264,hevc,av1]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log_file.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "video/color.h"
#include "video/encode_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

  struct options_t {
    std::filesystem::path out_dir;
    int frames = 10;
    int capture_width = 1440;
    int capture_height = 1080;
    int stream_width = 1920;
    int stream_height = 1080;
    int fps = 60;
    int csc = 2;  // Rec. 709, limited range
    std::vector<std::string> codecs {"h264", "hevc", "av1"};
  };

  bool parse_size(const char *text, int &w, int &h) {
    return std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && w <= 16384 && h <= 16384;
  }

  // The log sink writes to standard output from its own thread: the log
  // lines so far go out first, then this line in one write, so that the two
  // never interleave within a line.
  void say(const std::string &line) {
    logging::flush();
    std::cout << line + '\n' << std::flush;
  }

  int usage() {
    std::cerr << "usage: quillmere-encode-test --out-dir DIR [--frames N] [--capture WxH] [--stream WxH] [--fps N] [--csc N] [--codecs h264,hevc,av1]\n";
    return 2;
  }

  int encode_codec(const options_t &opt, const std::string &codec_word) {
    video::config_t config;
    config.width = opt.stream_width;
    config.height = opt.stream_height;
    config.framerate = opt.fps;
    config.bitrate = 10000;
    config.slices_per_frame = 1;
    config.encoder_csc_mode = opt.csc;
    config.video_format = codec_word == "h264" ? 0 : codec_word == "hevc" ? 1 : 2;

    auto &encoder = video::software;
    auto &codec = video::select_codec_entry(encoder, config);
    // A stand-in of probing: a codec FFmpeg has is taken as working; its own
    // VUI is not trusted, so the parameter sets get rewritten.
    if (!codec.name.empty() && avcodec_find_encoder_by_name(codec.name.c_str())) {
      codec.capabilities.publish(video::encoder_t::PASSED | video::encoder_t::REF_FRAMES_RESTRICT);
    }

    platf::test_pattern_display_t display {opt.capture_width, opt.capture_height, opt.fps, 0x00FFFFFF};
    video::hdr_latch_t latch;
    auto device = video::make_encode_device_for_display(display, encoder, config, &latch);
    auto session = video::make_encode_session(&display, encoder, config, display.width, display.height, std::move(device));
    if (!session) {
      say(codec_word + ": no session");
      return 1;
    }

    auto mail = std::make_shared<safe::mail_raw_t>();
    auto packets = mail->queue<video::packet_t>(mail::video_packets);
    const auto path = opt.out_dir / (codec_word + (codec_word == "h264" ? ".h264" : codec_word == "hevc" ? ".hevc" : ".obu"));
    std::ofstream out {path, std::ios::binary};
    auto img = display.alloc_img();
    display.dummy_img(img.get());
    int written = 0;
    for (int frame = 1; frame <= opt.frames; ++frame) {
      if (session->convert(*img) != 0) {
        return 1;
      }
      if (frame == 1) {
        session->request_idr_frame();
      }
      if (video::encode_native(frame, *session, packets, nullptr, std::chrono::steady_clock::now()) != 0) {
        return 1;
      }
      if (frame == 1) {
        session->request_normal_frame();
      }
      while (auto packet = packets->try_pop()) {
        const auto bytes = video::apply_replacements(*packet);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++written;
      }
    }
    say(codec_word + ": " + std::to_string(written) + " packets -> " + path.string());
    return written > 0 ? 0 : 1;
  }

}  // namespace

int main(int argc, char **argv) {
  options_t opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) {
      return usage();
    }
    ++i;
    if (arg == "--out-dir") {
      opt.out_dir = value;
    } else if (arg == "--frames") {
      opt.frames = std::atoi(value);
    } else if (arg == "--capture") {
      if (!parse_size(value, opt.capture_width, opt.capture_height)) {
        return usage();
      }
    } else if (arg == "--stream") {
      if (!parse_size(value, opt.stream_width, opt.stream_height)) {
        return usage();
      }
    } else if (arg == "--fps") {
      opt.fps = std::atoi(value);
    } else if (arg == "--csc") {
      opt.csc = std::atoi(value);
    } else if (arg == "--codecs") {
      opt.codecs.clear();
      std::stringstream list {value};
      for (std::string word; std::getline(list, word, ',');) {
        opt.codecs.push_back(word);
      }
    } else {
      return usage();
    }
  }
  if (opt.out_dir.empty() || opt.frames < 1 || opt.frames > 100000) {
    return usage();
  }
  std::filesystem::create_directories(opt.out_dir);
  auto log_guard = logging::init(1, (opt.out_dir / "encode-test.log").string());

  int failures = 0;
  for (const auto &codec : opt.codecs) {
    if (codec != "h264" && codec != "hevc" && codec != "av1") {
      return usage();
    }
    failures += encode_codec(opt, codec) != 0;
  }
  return failures;
}
