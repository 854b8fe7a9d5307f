// Fuzzes the H.264/HEVC parameter-set readers and writers on an Annex B
// packet: whatever parses must be written back without overrunning, a
// written SPS must read back, and a re-read H.264 SPS must match exactly.
#include "video/bitstream/bit_io.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/hevc_ps.h"

#include "fuzz_support.h"

QM_FUZZ_INIT

namespace bs = video::bitstream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::span<const std::uint8_t> packet {data, size};
  for (const auto &unit : bs::split_annexb(packet)) {
    fuzz::check(unit.start <= unit.payload && unit.payload <= unit.end && unit.end <= size, "unit bounds");
    const auto nal = packet.subspan(unit.payload, unit.end - unit.payload);
    if (auto sps = bs::read_h264_sps(nal)) {
      const auto written = bs::write_h264_sps(*sps);
      const auto again = bs::read_h264_sps(bs::escape(written));
      fuzz::check(again.has_value(), "written H.264 SPS reads back");
      fuzz::check(bs::write_h264_sps(*again) == written, "H.264 SPS round trip");
    }
    if (auto vps = bs::read_hevc_vps(nal)) {
      fuzz::check(bs::read_hevc_vps(bs::escape(bs::write_hevc_vps(*vps))).has_value(), "written VPS reads back");
    }
    if (auto sps = bs::read_hevc_sps(nal)) {
      const auto written = bs::write_hevc_sps(*sps, sps->vui);
      fuzz::check(bs::read_hevc_sps(bs::escape(written)).has_value(), "written HEVC SPS reads back");
    }
  }
  return 0;
}
