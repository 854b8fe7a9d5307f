// The encode step: feed one frame, post every packet ready on the shared
// queue, stamped with the session's identity and the frame's timestamps.
#include <atomic>
#include <memory>

#include "foundation/utility.h"
#include "video/encode_session.h"
#include "video/nvenc/nvenc_base.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace video {

  packet_raw_avcodec::packet_raw_avcodec():
      av_packet {av_packet_alloc()} {}

  packet_raw_avcodec::~packet_raw_avcodec() {
    av_packet_free(&av_packet);
  }

  bool packet_raw_avcodec::is_idr() const {
    return av_packet && (av_packet->flags & AV_PKT_FLAG_KEY);
  }

  std::int64_t packet_raw_avcodec::frame_index() const {
    return av_packet ? av_packet->pts : 0;
  }

  const std::uint8_t *packet_raw_avcodec::data() const {
    return av_packet ? av_packet->data : nullptr;
  }

  std::size_t packet_raw_avcodec::data_size() const {
    return av_packet ? static_cast<std::size_t>(av_packet->size) : 0;
  }

  std::vector<std::uint8_t> apply_replacements(const packet_raw_t &packet) {
    std::vector<std::uint8_t> bytes {packet.data(), packet.data() + packet.data_size()};
    if (!packet.is_idr() || !packet.replacements) {
      return bytes;
    }
    for (const auto &entry : packet.replacements->entries) {
      bytes = util::replace_first({reinterpret_cast<const char *>(bytes.data()), bytes.size()}, entry.old, entry.replacement);
    }
    return bytes;
  }

  void publish_hdr_info(const hdr_event_t &event, std::optional<hdr_info_raw_t> &last, hdr_info_t &info) {
    if (!info) {
      return;
    }
    if (last && last->enabled == info->enabled && last->metadata == info->metadata) {
      return;
    }
    last = *info;
    event->raise(std::move(info));
  }

  namespace {
    std::atomic<packet_tap_t> packet_tap {nullptr};
  }  // namespace

  void set_packet_tap(packet_tap_t tap) {
    packet_tap.store(tap);
  }

  void post_packet(const packet_queue_t &packets, packet_t packet) {
    packet->output_timestamp = std::chrono::steady_clock::now();
    if (const auto tap = packet_tap.load()) {
      tap(*packet);
    }
    packets->push(std::move(packet));
  }

  namespace {
    thread_local std::unique_ptr<logging::min_max_avg_periodic_logger<double>> encode_call_stats;

    void stamp(packet_raw_t &packet, packet_raw_t::timestamp_t frame_timestamp, const std::pair<packet_raw_t::timestamp_t, packet_raw_t::timestamp_t> &extra) {
      packet.frame_timestamp = frame_timestamp;
      packet.timeline_timestamp = extra.first ? extra.first : frame_timestamp;
      packet.processing_timestamp = extra.second;
    }
  }  // namespace

  int encode(std::int64_t frame_nr, avcodec_encode_session_t &session, const packet_queue_t &packets, void *channel_data, packet_raw_t::timestamp_t frame_timestamp, std::pair<packet_raw_t::timestamp_t, packet_raw_t::timestamp_t> extra) {
    auto *frame = session.device ? session.device->frame : nullptr;
    if (!frame) {
      QM_LOG(error) << "Could not send a frame for encoding: no frame";
      return -1;
    }
    frame->pts = frame_nr;
    if (int status = avcodec_send_frame(session.avcodec_ctx, frame); status < 0) {
      char text[64] {};
      av_strerror(status, text, sizeof text);
      QM_LOG(error) << "Could not send a frame for encoding: " << text;
      return -1;
    }

    for (;;) {
      auto packet = std::make_unique<packet_raw_avcodec>();
      if (!packet->av_packet) {
        return AVERROR(ENOMEM);
      }
      const int status = avcodec_receive_packet(session.avcodec_ctx, packet->av_packet);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
        return 0;
      }
      if (status < 0) {
        return status;
      }

      if (packet->is_idr()) {
        QM_LOG(debug) << "Frame " << frame_nr << ": IDR Keyframe (AV_FRAME_FLAG_KEY)";
      } else if (frame->pict_type == AV_PICTURE_TYPE_I) {
        // The request is the picture type: FFmpeg leaves key_frame set on
        // every fresh frame, so that field tells nothing.
        QM_LOG(error) << "Encoder did not produce IDR frame when requested!";
      }

      if (session.inject) {
        rewrite_parameter_sets(session, packet->av_packet->data, static_cast<std::size_t>(packet->av_packet->size));
      }

      if (packet->av_packet->pts == frame_nr) {
        stamp(*packet, frame_timestamp, extra);
      }
      packet->replacements = session.replacements;
      packet->channel_data = channel_data;
      post_packet(packets, std::move(packet));
    }
  }

  int encode_native(std::int64_t frame_nr, encode_session_t &session, const packet_queue_t &packets, void *channel_data, packet_raw_t::timestamp_t frame_timestamp, std::pair<packet_raw_t::timestamp_t, packet_raw_t::timestamp_t> extra) {
    if (!encode_call_stats) {
      encode_call_stats = std::make_unique<logging::min_max_avg_periodic_logger<double>>("Video encode call duration", "ms", 20);
    }
    const auto start = std::chrono::steady_clock::now();
    int result = -1;

    if (auto *av = dynamic_cast<avcodec_encode_session_t *>(&session)) {
      result = encode(frame_nr, *av, packets, channel_data, frame_timestamp, extra);
    } else if (auto *native = dynamic_cast<nvenc_encode_session_t *>(&session)) {
      nvenc::nvenc_encoded_frame encoded;
      if (native->device && native->device->encoder()) {
        encoded = native->device->encoder()->encode_frame(static_cast<std::uint64_t>(frame_nr), native->force_idr);
        native->force_idr = false;
      }
      if (!encoded.data.empty()) {
        const auto index = static_cast<std::int64_t>(encoded.frame_index);
        if (index != frame_nr) {
          QM_LOG(error) << "NvENC frame index mismatch " << frame_nr << ' ' << index;
        }
        auto packet = std::make_unique<packet_raw_generic>(std::move(encoded.data), index, encoded.idr);
        packet->after_ref_frame_invalidation = encoded.after_ref_frame_invalidation;
        packet->channel_data = channel_data;
        stamp(*packet, frame_timestamp, extra);
        post_packet(packets, std::move(packet));
        result = 0;
      } else {
        QM_LOG(error) << "NvENC returned empty packet";
        result = -1;
      }
    }

    encode_call_stats->collect_and_log(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return result;
  }

}  // namespace video
