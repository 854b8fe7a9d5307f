// Encoded packets on the shared "video_packets" queue and the HDR record
// published on a session's "hdr" event.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/mail.h"
#include "platform/linux/capture/display.h"

struct AVPacket;

namespace video {

  struct packet_raw_t {
    // One byte-string substitution applied to key-frame packets.
    struct replace_t {
      std::string_view old;
      std::string_view replacement;
    };

    // The substitutions of one session and the bytes they view. Immutable once
    // published and shared by every packet that carries it, so a session
    // destroyed while its packets wait in the queue leaves nothing dangling.
    struct replacement_list_t {
      std::vector<replace_t> entries;
      std::vector<std::shared_ptr<const std::string>> buffers;
    };

    using timestamp_t = std::optional<std::chrono::steady_clock::time_point>;

    packet_raw_t() = default;
    packet_raw_t(const packet_raw_t &) = delete;
    packet_raw_t &operator=(const packet_raw_t &) = delete;
    virtual ~packet_raw_t() = default;

    virtual bool is_idr() const = 0;
    virtual std::int64_t frame_index() const = 0;
    virtual const std::uint8_t *data() const = 0;
    virtual std::size_t data_size() const = 0;

    std::shared_ptr<const replacement_list_t> replacements;
    void *channel_data = nullptr;
    bool after_ref_frame_invalidation = false;
    std::uint64_t wavelet_flags = 0;
    int wavelet_percentage = 0;
    std::uint64_t wavelet_bytes = 0;
    timestamp_t frame_timestamp;
    timestamp_t timeline_timestamp;
    timestamp_t processing_timestamp;
    std::chrono::steady_clock::time_point output_timestamp = std::chrono::steady_clock::now();
  };

  // FFmpeg packets.
  struct packet_raw_avcodec final: packet_raw_t {
    packet_raw_avcodec();
    ~packet_raw_avcodec() override;

    bool is_idr() const override;
    std::int64_t frame_index() const override;
    const std::uint8_t *data() const override;
    std::size_t data_size() const override;

    AVPacket *av_packet;
  };

  // Native NVENC and wavelet packets.
  struct packet_raw_generic final: packet_raw_t {
    packet_raw_generic(std::vector<std::uint8_t> &&bytes, std::int64_t index, bool idr):
        bytes {std::move(bytes)},
        index {index},
        idr {idr} {}

    bool is_idr() const override { return idr; }

    std::int64_t frame_index() const override { return index; }

    const std::uint8_t *data() const override { return bytes.data(); }

    std::size_t data_size() const override { return bytes.size(); }

    std::vector<std::uint8_t> bytes;
    std::int64_t index;
    bool idr;
  };

  using packet_t = std::unique_ptr<packet_raw_t>;
  using packet_queue_t = safe::mail_raw_t::queue_t<packet_t>;

  // The packet's bytes with the replacements applied, as the transport sends
  // a key frame.
  std::vector<std::uint8_t> apply_replacements(const packet_raw_t &packet);

  struct hdr_info_raw_t {
    explicit hdr_info_raw_t(bool enabled = false, const platf::hdr_metadata_t &metadata = {}):
        enabled {enabled},
        metadata {metadata} {}

    bool enabled;
    platf::hdr_metadata_t metadata;
  };

  using hdr_info_t = std::unique_ptr<hdr_info_raw_t>;
  using hdr_event_t = safe::mail_raw_t::event_t<hdr_info_t>;

  // Raises `info` on the event unless it equals the last published record.
  void publish_hdr_info(const hdr_event_t &event, std::optional<hdr_info_raw_t> &last, hdr_info_t &info);

}  // namespace video
