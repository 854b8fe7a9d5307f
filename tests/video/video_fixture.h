// Shared helpers of the video tests: stream formats, capability set-up that
// is undone afterwards, a packet queue, and decoding with libavcodec.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log_capture.h"
#include "foundation/mail.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "video/color.h"
#include "video/encode_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace video_test {

  inline video::config_t stream_format(int video_format = 0, int width = 640, int height = 360, int fps = 30) {
    video::config_t c;
    c.width = width;
    c.height = height;
    c.framerate = fps;
    c.bitrate = 2000;
    c.slices_per_frame = 1;
    c.encoder_csc_mode = 2;  // Rec. 709 limited
    c.video_format = video_format;
    return c;
  }

  // Publishes capability words for the test and restores them afterwards.
  class capabilities_guard_t {
  public:
    capabilities_guard_t() {
      for (auto *e : video::encoders) {
        saved_.push_back({e->h264.capabilities.load(), e->hevc.capabilities.load(), e->av1.capabilities.load()});
      }
    }

    ~capabilities_guard_t() {
      for (std::size_t i = 0; i < video::encoders.size(); ++i) {
        video::encoders[i]->h264.capabilities.publish(saved_[i][0]);
        video::encoders[i]->hevc.capabilities.publish(saved_[i][1]);
        video::encoders[i]->av1.capabilities.publish(saved_[i][2]);
      }
    }

  private:
    std::vector<std::array<std::uint32_t, 3>> saved_;
  };

  inline constexpr std::uint32_t all_caps = video::encoder_t::PASSED | video::encoder_t::REF_FRAMES_RESTRICT | video::encoder_t::DYNAMIC_RANGE | video::encoder_t::YUV444;

  struct queue_t {
    safe::mail_t mail = std::make_shared<safe::mail_raw_t>();
    video::packet_queue_t packets = mail->queue<video::packet_t>(mail::video_packets);

    std::vector<video::packet_t> drain() {
      std::vector<video::packet_t> out;
      while (auto p = packets->try_pop()) {
        out.push_back(std::move(p));
      }
      return out;
    }
  };

  // A software session on a test-pattern display of the capture size.
  struct software_session_t {
    std::shared_ptr<platf::test_pattern_display_t> display;
    video::encode_session_ptr session;
    std::shared_ptr<platf::img_t> img;
  };

  inline software_session_t open_software(const video::config_t &config, int capture_width, int capture_height, std::uint32_t rgb = 0x00FFFFFF) {
    software_session_t s;
    s.display = std::make_shared<platf::test_pattern_display_t>(capture_width, capture_height, config.framerate, rgb);
    auto device = video::make_encode_device_for_display(*s.display, video::software, config, nullptr);
    s.session = video::make_encode_session(s.display.get(), video::software, config, capture_width, capture_height, std::move(device));
    s.img = s.display->alloc_img();
    s.display->dummy_img(s.img.get());
    return s;
  }

  // Decodes an Annex B stream; returns the decoded frames in order.
  inline std::vector<std::shared_ptr<AVFrame>> decode(AVCodecID id, const std::vector<std::uint8_t> &stream) {
    std::vector<std::shared_ptr<AVFrame>> frames;
    const AVCodec *codec = avcodec_find_decoder(id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      return frames;
    }
    AVPacket *pkt = av_packet_alloc();
    auto receive = [&] {
      for (;;) {
        AVFrame *f = av_frame_alloc();
        if (avcodec_receive_frame(ctx, f) < 0) {
          av_frame_free(&f);
          return;
        }
        frames.emplace_back(f, [](AVFrame *p) { av_frame_free(&p); });
      }
    };
    // The parser splits the byte stream into access units, as a player would.
    AVCodecParserContext *parser = av_parser_init(id);
    std::vector<std::uint8_t> padded = stream;
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    const std::uint8_t *data = padded.data();
    int left = static_cast<int>(stream.size());
    auto parse = [&](const std::uint8_t *bytes, int size) {
      std::uint8_t *out = nullptr;
      int out_size = 0;
      const int used = av_parser_parse2(parser, ctx, &out, &out_size, bytes, size, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (out_size > 0) {
        pkt->data = out;
        pkt->size = out_size;
        avcodec_send_packet(ctx, pkt);
        receive();
      }
      return used;
    };
    while (left > 0) {
      const int used = parse(data, left);
      if (used < 0) {
        break;
      }
      data += used;
      left -= used;
    }
    parse(nullptr, 0);  // the last access unit
    av_parser_close(parser);
    avcodec_send_packet(ctx, nullptr);
    receive();
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return frames;
  }

  inline bool contains_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

}  // namespace video_test
