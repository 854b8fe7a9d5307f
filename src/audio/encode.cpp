// Opus stream layouts and the per-session encode thread.
#include "audio/audio.h"

#include <atomic>

#include <opus/opus_multistream.h>
#include <pthread.h>

#include <sstream>

#include "foundation/logging.h"
#include "platform/linux/services.h"

namespace audio {

  namespace {
    constexpr std::uint8_t speakers[8] {0, 1, 2, 3, 4, 5, 6, 7};

    struct encoder_deleter_t {
      void operator()(OpusMSEncoder *e) const { opus_multistream_encoder_destroy(e); }
    };

    using encoder_ptr = std::unique_ptr<OpusMSEncoder, encoder_deleter_t>;
  }  // namespace

  const stream_config_t stream_configs[max_stream_config] {
    {48000, 2, 1, 1, speakers, 96000},
    {48000, 2, 1, 1, speakers, 512000},
    {48000, 6, 4, 2, speakers, 256000},
    {48000, 6, 6, 0, speakers, 1536000},
    {48000, 8, 5, 3, speakers, 450000},
    {48000, 8, 8, 0, speakers, 2048000},
  };

  mapped_stream_t map_stream(const config_t &config) {
    const int quality = config.has(config_t::high_quality) ? 1 : 0;
    stream_config_t stream;
    switch (config.channels) {
      case 2:
        stream = stream_configs[stereo + quality];
        break;
      case 6:
        stream = stream_configs[surround51 + quality];
        break;
      case 8:
        stream = stream_configs[surround71 + quality];
        break;
      default:
        stream = stream_configs[stereo];
        break;
    }
    if (config.has(config_t::custom_surround_params)) {
      stream.channel_count = config.custom_stream_params.channel_count;
      stream.streams = config.custom_stream_params.stream_count;
      stream.coupled_streams = config.custom_stream_params.coupled_stream_count;
      stream.mapping = config.custom_stream_params.mapping.data();
    }
    return {stream, stream.sample_rate * config.packet_duration / 1000};
  }

  std::string check_stream(const mapped_stream_t &mapped) {
    const auto &s = mapped.stream;
    std::ostringstream why;
    if (s.channel_count < 1 || s.channel_count > 8) {
      why << s.channel_count << " channels (1 to 8 allowed)";
    } else if (s.streams < 1 || s.coupled_streams < 0 || s.coupled_streams > s.streams) {
      why << s.streams << " streams with " << s.coupled_streams << " coupled streams";
    } else if (s.streams + s.coupled_streams != s.channel_count) {
      why << s.streams << " streams and " << s.coupled_streams << " coupled streams for " << s.channel_count << " channels";
    } else if (mapped.frame_size < 1) {
      why << "a frame of " << mapped.frame_size << " samples";
    } else {
      for (int i = 0; i < s.channel_count; ++i) {
        if (s.mapping[i] >= s.channel_count) {
          why << "mapping entry " << int {s.mapping[i]} << " for " << s.channel_count << " channels";
          break;
        }
      }
    }
    return why.str();
  }

  namespace {
    std::atomic<frame_tap_t> frame_tap {nullptr};
  }  // namespace

  void set_frame_tap(frame_tap_t tap) {
    frame_tap.store(tap);
  }

  void encodeThread(std::shared_ptr<sample_queue_t> samples, config_t config, channel_data_t channel_data) {
    auto packets = mail::process_mail->queue<packet_t>(mail::audio_packets);
    const auto mapped = map_stream(config);
    const auto &stream = mapped.stream;

    pthread_setname_np(pthread_self(), "audio::encode");
    platf::set_thread_priority(2);

    // Whatever ends this thread ends only this session's encoding: the
    // capture side sees its queue stopped.
    if (auto why = check_stream(mapped); !why.empty()) {
      QM_LOG(error) << "Refusing Opus stream parameters: " << why;
      samples->stop();
      return;
    }
    int status = OPUS_OK;
    encoder_ptr encoder {opus_multistream_encoder_create(stream.sample_rate, stream.channel_count, stream.streams,
                                                         stream.coupled_streams, stream.mapping,
                                                         OPUS_APPLICATION_RESTRICTED_LOWDELAY, &status)};
    if (!encoder || status != OPUS_OK) {
      QM_LOG(error) << "Couldn't create Opus encoder: " << opus_strerror(status);
      samples->stop();
      return;
    }
    opus_multistream_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(stream.bitrate));
    opus_multistream_encoder_ctl(encoder.get(), OPUS_SET_VBR(0));

    QM_LOG(info) << "Opus initialized: " << stream.sample_rate / 1000 << " kHz, " << stream.channel_count
                 << " channels, " << stream.bitrate / 1000 << " kbps (total), LOWDELAY";

    const std::size_t frame_values = static_cast<std::size_t>(mapped.frame_size) * stream.channel_count;
    while (auto frame = samples->pop()) {
      if (frame->size() != frame_values) {
        QM_LOG(error) << "Couldn't encode audio: a frame of " << frame->size() << " samples, expected " << frame_values;
        break;
      }
      util::buffer_t<std::uint8_t> packet {max_packet_size};
      const int bytes = opus_multistream_encode_float(encoder.get(), frame->data(), mapped.frame_size, packet.data(),
                                                      static_cast<opus_int32>(packet.size()));
      if (bytes < 0) {
        QM_LOG(error) << "Couldn't encode audio: " << opus_strerror(bytes);
        break;
      }
      packet.fake_resize(static_cast<std::size_t>(bytes));
      packets->push(packet_t {channel_data, std::move(packet)});
      if (const auto tap = frame_tap.load()) {
        tap(*frame, stream.sample_rate, stream.channel_count, mapped.frame_size);
      }
    }
    samples->stop();
  }

}  // namespace audio
