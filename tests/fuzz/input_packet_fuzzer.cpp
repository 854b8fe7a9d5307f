// Client input packets: the acceptance check, merging of consecutive packets
// and the verbose description, fed with packets cut from the input.
// Layout: 2 bytes of permission mask bits, then packets, each preceded by one
// byte giving its size.
#include "fuzz_support.h"
#include "input/packets.h"

#include <vector>

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::uint32_t permissions = (std::uint32_t {data[0]} | (std::uint32_t {data[1]} << 8)) << 4;
  std::size_t at = 2;
  std::vector<input::packet_t> accepted;
  while (at < size) {
    std::size_t n = data[at++];
    n = std::min(n, size - at);
    const std::uint8_t *bytes = data + at;
    at += n;

    auto check = input::check_packet(bytes, n, permissions);
    fuzz::check((check.verdict == input::check_e::rejected) == !check.warning.empty(), "a warning exactly for rejected packets");
    if (check.verdict != input::check_e::accepted) {
      continue;
    }
    input::packet_t packet(bytes, bytes + n);
    const auto *kind = input::find_kind(input::packet_magic(packet));
    fuzz::check(kind && n >= kind->min_size && n <= kind->max_size, "accepted packets have their kind's size");
    fuzz::check(!input::describe_packet(packet).empty(), "every accepted packet has a description");
    (void) input::droppable(packet);
    accepted.push_back(std::move(packet));
  }

  // Merge as the processing job does, from each packet over the later ones.
  for (std::size_t first = 0; first < accepted.size(); ++first) {
    auto current = accepted[first];
    const auto magic = input::packet_magic(current);
    const auto length = current.size();
    for (std::size_t next = first + 1; next < accepted.size(); ++next) {
      auto step = input::merge_step(current, accepted[next]);
      fuzz::check(input::packet_magic(current) == magic && current.size() == length, "merging keeps the packet's kind and size");
      if (step == input::merge_e::stop) {
        break;
      }
    }
  }
  return 0;
}
