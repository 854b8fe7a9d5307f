// Encode sessions (FFmpeg and native NVENC), opening one for a device, the
// per-frame encode step and the bounded teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/capture/display.h"
#include "video/encoders.h"
#include "video/packets.h"

struct AVCodecContext;

namespace video {

  class encode_session_t {
  public:
    encode_session_t() = default;
    encode_session_t(const encode_session_t &) = delete;
    encode_session_t &operator=(const encode_session_t &) = delete;
    virtual ~encode_session_t() = default;

    virtual int convert(platf::img_t &img) = 0;
    virtual void request_idr_frame() = 0;
    virtual void request_normal_frame() = 0;
    virtual void invalidate_ref_frames(std::int64_t first, std::int64_t last) = 0;
    virtual bool set_bitrate(int kbps) = 0;
    virtual void set_hdr_metadata(const platf::hdr_metadata_t &metadata) = 0;
  };

  class avcodec_encode_session_t final: public encode_session_t {
  public:
    avcodec_encode_session_t(AVCodecContext *ctx, std::unique_ptr<platf::avcodec_encode_device_t> device, int inject);
    ~avcodec_encode_session_t() override;

    int convert(platf::img_t &img) override;
    void request_idr_frame() override;
    void request_normal_frame() override;
    void invalidate_ref_frames(std::int64_t first, std::int64_t last) override;

    bool set_bitrate(int) override { return false; }

    void set_hdr_metadata(const platf::hdr_metadata_t &metadata) override;

    AVCodecContext *avcodec_ctx;
    std::unique_ptr<platf::avcodec_encode_device_t> device;
    // Shared with every packet that carries it; replaced, never changed.
    std::shared_ptr<const packet_raw_t::replacement_list_t> replacements;
    std::shared_ptr<const std::string> sps;
    std::shared_ptr<const std::string> sps_old;
    std::shared_ptr<const std::string> vps;
    std::shared_ptr<const std::string> vps_old;
    // 0 nothing to rewrite, 1 H.264 SPS, 2 HEVC VPS and SPS.
    int inject;
  };

  class nvenc_encode_session_t final: public encode_session_t {
  public:
    explicit nvenc_encode_session_t(std::unique_ptr<platf::nvenc_encode_device_t> device);
    ~nvenc_encode_session_t() override;

    int convert(platf::img_t &img) override;

    void request_idr_frame() override { force_idr = true; }

    void request_normal_frame() override { force_idr = false; }

    void invalidate_ref_frames(std::int64_t first, std::int64_t last) override;
    bool set_bitrate(int kbps) override;
    void set_hdr_metadata(const platf::hdr_metadata_t &metadata) override;

    std::unique_ptr<platf::nvenc_encode_device_t> device;
    bool force_idr = false;
  };

  using encode_session_ptr = std::unique_ptr<encode_session_t>;

  // Opens a session for `device`; empty after one error line on failure.
  // `width` and `height` are the captured images' size.
  encode_session_ptr make_encode_session(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height, std::unique_ptr<platf::encode_device_t> device, std::chrono::steady_clock::time_point deadline = {}, const std::function<bool()> &cancel = {}, bool *out_flag_1 = nullptr, bool *out_flag_2 = nullptr);

  // Feeds one converted frame and posts every packet ready; 0 when accepted.
  // `extra` = {timeline timestamp, processing timestamp}.
  int encode_native(std::int64_t frame_nr, encode_session_t &session, const packet_queue_t &packets, void *channel_data, packet_raw_t::timestamp_t frame_timestamp, std::pair<packet_raw_t::timestamp_t, packet_raw_t::timestamp_t> extra = {});

  int encode(std::int64_t frame_nr, avcodec_encode_session_t &session, const packet_queue_t &packets, void *channel_data, packet_raw_t::timestamp_t frame_timestamp, std::pair<packet_raw_t::timestamp_t, packet_raw_t::timestamp_t> extra = {});

  // Sets the output time and posts; a full queue is emptied first, a stopped
  // one drops the packet.
  void post_packet(const packet_queue_t &packets, packet_t packet);

  // Sees every packet before it is posted (the browser preview's video
  // intake, installed at start-up); none by default.
  using packet_tap_t = void (*)(const packet_raw_t &packet);
  void set_packet_tap(packet_tap_t tap);

  // Rewrites the parameter sets of the first packet of a session whose
  // `inject` is set, extending its replacement list; `inject` is 0 afterwards.
  void rewrite_parameter_sets(avcodec_encode_session_t &session, const std::uint8_t *data, std::size_t size);

  // Serialises every session teardown of the process; a stuck teardown keeps it.
  extern std::mutex encoder_teardown_mutex;

  // Destroys the session on a worker under encoder_teardown_mutex and waits
  // at most 5 seconds; `session` is empty afterwards either way.
  void destroy_encode_session_bounded(encode_session_ptr &session, std::string_view label);

}  // namespace video

namespace amf::lifecycle {

  // Runs `work` on a fresh thread and waits until the timeout; true when it
  // finished in time (or ran on this thread because no thread could start),
  // false when the worker was abandoned (detached, still running).
  bool run_with_timeout(std::function<void()> work, int timeout_seconds);

  // Test hook: makes the next thread creations of run_with_timeout fail.
  void fail_thread_creation_for_test(bool fail);

}  // namespace amf::lifecycle
