// Fuzzes the RTSP message parser (every request a client sends passes it),
// the serialiser on what it parsed, and the ANNOUNCE parameter reader on the
// parsed body.
#include "rtsp/announce.h"
#include "rtsp/message.h"

#include "fuzz_support.h"

#include <cstdlib>
#include <cstring>

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  rtsp_stream::msg_owner_t msg {new _RTSP_MESSAGE {}};
  const int code = rtsp_stream::parse_rtsp_message(msg.get(), reinterpret_cast<const char *>(data), static_cast<int>(size));
  fuzz::check(code == 0 || code == -2, "unexpected parser code");
  if (code != 0) {
    fuzz::check(msg->text == nullptr && msg->option_list == nullptr, "failed parse changed the record");
    return 0;
  }
  fuzz::check(std::strcmp(msg->protocol, "RTSP/1.0") == 0, "accepted another protocol");
  fuzz::check(msg->option_list != nullptr, "accepted a message without options");
  fuzz::check(msg->payload_len >= 0 && static_cast<std::size_t>(msg->payload_len) <= size, "payload beyond the input");
  if (msg->payload) {
    const auto offset = static_cast<std::size_t>(msg->payload - msg->text);
    fuzz::check(offset + static_cast<std::size_t>(msg->payload_len) == size, "payload does not end with the input");
  }

  int length = 0;
  char *text = rtsp_stream::serialize_rtsp_message(msg.get(), length);
  fuzz::check(text != nullptr, "a parsed message did not serialise");
  std::free(text);

  rtsp_stream::launch_session_t launch;
  launch.refresh_mhz = 60000;
  launch.surround_params = std::string {reinterpret_cast<const char *>(data), std::min<std::size_t>(size, 11)};
  rtsp_stream::announce_settings_t settings;
  settings.limit_framerate = size & 1;
  settings.max_bitrate = static_cast<int>(size);
  const std::string_view body {msg->payload ? msg->payload : "", static_cast<std::size_t>(msg->payload_len)};
  const auto result = rtsp_stream::build_stream_config(body, {}, launch, settings);
  if (result.status == 200) {
    const auto &v = result.config.video;
    fuzz::check(v.width >= 1 && v.height >= 1 && v.framerate >= 1, "accepted an empty picture");
    fuzz::check(result.config.packet_size > 16 && result.config.packet_size <= rtsp_stream::max_packet_size, "packet size out of range");
    fuzz::check(v.client_bitrate_kbps <= static_cast<int>(size) || size == 0, "bitrate above the host cap");
  }
  return 0;
}
