// Fuzzes the capture helper's reply checks: the first byte picks the request
// kind, the second the number of descriptors that came along, the rest is
// the reply. An accepted reply hands out each descriptor exactly once.
#include "platform/linux/capture/kms_capture_protocol.h"

#include <algorithm>
#include <cerrno>

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace platf::kms_capture;
  if (size < 2) {
    return 0;
  }
  request_t q;
  switch (data[0] % 4) {
    case 0:
      q = {.kind = open_card, .major = 226, .minor = 1};
      break;
    case 1:
      q = {.kind = read_framebuffer, .crtc_id = 31, .plane_id = 40, .fb_id = 77};
      break;
    case 2:
      q = {.kind = wait_presentation, .crtc_id = 31, .timeout_ms = 500, .sequence = 3};
      break;
    default:
      q = {.kind = export_presented, .crtc_id = 31};
      break;
  }
  const auto request = encode(q);
  fuzz::check(valid_request(request), "a well-formed request refused");
  const std::size_t descriptors = data[1] % 10;
  std::vector<std::uint8_t> reply(data + 2, data + size);
  // Most inputs would fail the header; give half of them the request's.
  if (data[0] & 0x80 && reply.size() >= 8) {
    std::copy(request.begin(), request.begin() + 8, reply.begin());
  }
  std::vector<int> order;
  const int result = check_reply(request, reply, descriptors, order);
  if (result == 0) {
    fuzz::check(reply.size() == reply_size, "a reply of the wrong size accepted");
    fuzz::check(order.size() == descriptors, "not every descriptor handed out");
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      fuzz::check(sorted[i] == static_cast<int>(i), "a descriptor handed out twice or out of range");
    }
  } else {
    fuzz::check(result > 0 && result <= 4095, "an error out of range");
  }
  return 0;
}
