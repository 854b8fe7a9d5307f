// HDR10 detection from EDID bytes: base block checks, CTA-861 extension
// walking and the HDR static metadata block.
#include "platform/linux/display/private_connectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

  using platf::linux_private_display::detail::edid_announces_hdr10;

  void fix_checksum(std::string &edid, std::size_t block) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) {
      sum += static_cast<unsigned char>(edid[block * 128 + i]);
    }
    edid[block * 128 + 127] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
  }

  std::string base_block(int extensions) {
    std::string edid(128, '\0');
    const unsigned char header[8] {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    for (int i = 0; i < 8; ++i) {
      edid[i] = static_cast<char>(header[i]);
    }
    edid[126] = static_cast<char>(extensions);
    fix_checksum(edid, 0);
    return edid;
  }

  // A CTA extension whose data blocks are `blocks`; d points past them.
  std::string cta_block(const std::vector<unsigned char> &blocks, bool good_checksum = true) {
    std::string block(128, '\0');
    block[0] = 2;
    block[1] = 3;
    block[2] = static_cast<char>(4 + blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      block[4 + i] = static_cast<char>(blocks[i]);
    }
    std::string one = block;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) {
      sum += static_cast<unsigned char>(one[i]);
    }
    one[127] = static_cast<char>(((256 - (sum & 0xFF)) + (good_checksum ? 0 : 1)) & 0xFF);
    return one;
  }

  // Extended tag 6 (HDR static metadata): EOTF byte, descriptor byte.
  std::vector<unsigned char> hdr_block(unsigned char eotf, unsigned char descriptor) {
    return {static_cast<unsigned char>((7 << 5) | 3), 6, eotf, descriptor};
  }

  // A video data block that comes first, so the walk has to step past it.
  const std::vector<unsigned char> video_block {static_cast<unsigned char>((2 << 5) | 2), 0x10, 0x04};

  std::vector<unsigned char> join(std::vector<unsigned char> a, const std::vector<unsigned char> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TEST(edid_hdr10, table) {
    const auto pq = cta_block(join(video_block, hdr_block(0x05, 0x01)));
    struct case_t {
      const char *name;
      std::string edid;
      bool expected;
    };
    std::string bad_header = base_block(1) + pq;
    bad_header[1] = 0x00;
    std::string bad_base_sum = base_block(1) + pq;
    bad_base_sum[10] = 0x55;
    const case_t cases[] {
      {"pq and type 1 after another block", base_block(1) + pq, true},
      {"gamma only", base_block(1) + cta_block(hdr_block(0x01, 0x01)), false},
      {"pq without descriptor type 1", base_block(1) + cta_block(hdr_block(0x04, 0x00)), false},
      {"127 bytes", (base_block(1) + pq).substr(0, 127), false},
      {"wrong header", bad_header, false},
      {"bad base checksum", bad_base_sum, false},
      {"no extension counted", base_block(0) + pq, false},
      {"bad extension skipped, later one read", base_block(2) + cta_block(hdr_block(0x05, 0x01), false) + pq, true},
      {"only bad extension", base_block(1) + cta_block(hdr_block(0x05, 0x01), false), false},
      {"count capped by file size", base_block(5) + pq, true},
      {"d of 4 has no data blocks", base_block(1) + [&] {
         auto block = cta_block(hdr_block(0x05, 0x01));
         block[2] = 4;
         std::string fixed = block;
         unsigned sum = 0;
         for (std::size_t i = 0; i < 127; ++i) {
           sum += static_cast<unsigned char>(fixed[i]);
         }
         fixed[127] = static_cast<char>((256 - (sum & 0xFF)) & 0xFF);
         return fixed;
       }(),
       false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(edid_announces_hdr10(c.edid), c.expected) << c.name;
    }
  }

}  // namespace
