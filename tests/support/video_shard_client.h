// Test client of the video stream, written from the wire description: opens
// datagrams (AES-128-GCM when a key is given), reads the shard headers,
// groups shards into frames and FEC blocks and rebuilds missing data shards
// with ISA-L over the same Cauchy matrix. Header-only: its users link ISA-L.
#pragma once

#include <isa-l/erasure_code.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

  using bytes_t = std::vector<std::uint8_t>;

  struct shard_header_t {
    std::uint8_t rtp_flags;
    std::uint8_t payload_type;
    std::uint16_t sequence;  // big-endian on the wire
    std::uint32_t timestamp;  // big-endian on the wire
    std::uint32_t ssrc;
    std::uint32_t reserved;
    std::uint32_t packet_index;
    std::uint32_t frame_index;
    std::uint8_t shard_flags;
    std::uint8_t boundary_flags;
    std::uint8_t fec_flags;
    std::uint8_t fec_blocks;
    std::uint32_t fec_info;

    int block_index() const { return (fec_blocks >> 4) & 3; }

    int block_count() const { return (fec_blocks >> 6) + 1; }

    int shard_in_block() const { return static_cast<int>((fec_info >> 12) & 0x3ff); }

    int data_shards() const { return static_cast<int>(fec_info >> 22); }

    int percentage() const { return static_cast<int>((fec_info >> 4) & 0xff); }
  };

  inline std::uint32_t le32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }

  inline shard_header_t parse_shard_header(const std::uint8_t *p) {
    shard_header_t h {};
    h.rtp_flags = p[0];
    h.payload_type = p[1];
    h.sequence = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
    h.timestamp = (static_cast<std::uint32_t>(p[4]) << 24) | (static_cast<std::uint32_t>(p[5]) << 16) | (static_cast<std::uint32_t>(p[6]) << 8) | p[7];
    h.ssrc = le32(p + 8);
    h.reserved = le32(p + 12);
    h.packet_index = le32(p + 16);
    h.frame_index = le32(p + 20);
    h.shard_flags = p[24];
    h.boundary_flags = p[25];
    h.fec_flags = p[26];
    h.fec_blocks = p[27];
    h.fec_info = le32(p + 28);
    return h;
  }

  // One opened datagram.
  struct opened_shard_t {
    shard_header_t header;
    bytes_t bytes;  // the whole shard, header included
    std::optional<std::uint64_t> iv_counter;  // encrypted datagrams only
    std::uint32_t prefix_frame_index = 0;
  };

  // Opens one datagram; empty when it is malformed or does not authenticate.
  inline std::optional<opened_shard_t> open_datagram(const bytes_t &datagram, const std::optional<bytes_t> &key) {
    opened_shard_t out;
    if (!key) {
      if (datagram.size() < 32) {
        return std::nullopt;
      }
      out.bytes = datagram;
    } else {
      if (datagram.size() < 64) {
        return std::nullopt;
      }
      const std::uint8_t *iv = datagram.data();
      if (iv[8] || iv[9] || iv[10] || iv[11] != 0x56) {
        return std::nullopt;
      }
      std::uint64_t counter = 0;
      for (int i = 7; i >= 0; --i) {
        counter = (counter << 8) | iv[i];
      }
      out.iv_counter = counter;
      out.prefix_frame_index = le32(datagram.data() + 12);
      const std::uint8_t *tag = datagram.data() + 16;
      const std::size_t size = datagram.size() - 32;
      out.bytes.resize(size);
      EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
      int len = 0;
      int final_len = 0;
      const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key->data(), iv) == 1 &&
                      EVP_DecryptUpdate(ctx, out.bytes.data(), &len, datagram.data() + 32, static_cast<int>(size)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t *>(tag)) == 1 &&
                      EVP_DecryptFinal_ex(ctx, out.bytes.data() + len, &final_len) == 1;
      EVP_CIPHER_CTX_free(ctx);
      if (!ok) {
        return std::nullopt;
      }
    }
    out.header = parse_shard_header(out.bytes.data());
    return out;
  }

  // ceil(k * pct / 100): the parity shards a block of k data shards carries.
  inline int parity_for(int k, int pct) {
    return (k * pct + 99) / 100;
  }

  // The shards of one FEC block as received; missing ones are empty.
  struct block_t {
    int k = 0;
    int m = 0;
    int pct = 0;
    std::vector<bytes_t> shards;  // k + m entries
  };

  // Rebuilds the missing data shards of a block (in place) from any k shards
  // present. The parity shards' header bytes that the sender overwrote after
  // coding (0-15, frame index, fec_blocks, 28-31) are put back first: at
  // coding time they were the same in every data shard. False when too few
  // shards arrived.
  inline bool rebuild_block(block_t &b, std::size_t shard_size, std::uint32_t frame_index, std::uint8_t fec_blocks) {
    const int k = b.k;
    const int m = b.m;
    std::vector<int> missing;
    for (int i = 0; i < k; ++i) {
      if (b.shards[static_cast<std::size_t>(i)].empty()) {
        missing.push_back(i);
      }
    }
    if (missing.empty()) {
      return true;
    }
    if (m == 0) {
      return false;
    }

    // Encode matrix: identity, then parity row i, column j = 1 / (i ^ (m + j)).
    std::vector<std::uint8_t> matrix(static_cast<std::size_t>((k + m) * k), 0);
    for (int i = 0; i < k; ++i) {
      matrix[static_cast<std::size_t>(i * k + i)] = 1;
    }
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < k; ++j) {
        matrix[static_cast<std::size_t>((k + i) * k + j)] = gf_inv(static_cast<std::uint8_t>(i ^ (m + j)));
      }
    }

    // Received data shards got their RTP fields and fec_info after coding.
    for (int i = 0; i < k; ++i) {
      auto &shard = b.shards[static_cast<std::size_t>(i)];
      if (!shard.empty()) {
        std::memset(shard.data(), 0, 16);
        std::memset(shard.data() + 28, 0, 4);
      }
    }

    std::uint8_t original[32] = {};
    original[20] = static_cast<std::uint8_t>(frame_index);
    original[21] = static_cast<std::uint8_t>(frame_index >> 8);
    original[22] = static_cast<std::uint8_t>(frame_index >> 16);
    original[23] = static_cast<std::uint8_t>(frame_index >> 24);
    original[27] = fec_blocks;
    for (int i = 0; i < m; ++i) {
      auto &shard = b.shards[static_cast<std::size_t>(k + i)];
      if (shard.empty()) {
        continue;
      }
      for (int pos = 0; pos < 32; ++pos) {
        if ((pos >= 16 && pos <= 19) || (pos >= 24 && pos <= 26)) {
          continue;  // real parity
        }
        std::uint8_t value = 0;
        for (int j = 0; j < k; ++j) {
          value ^= gf_mul(matrix[static_cast<std::size_t>((k + i) * k + j)], original[pos]);
        }
        shard[static_cast<std::size_t>(pos)] = value;
      }
    }

    std::vector<int> rows;
    for (int i = 0; i < k + m && static_cast<int>(rows.size()) < k; ++i) {
      if (!b.shards[static_cast<std::size_t>(i)].empty()) {
        rows.push_back(i);
      }
    }
    if (static_cast<int>(rows.size()) < k) {
      return false;
    }
    std::vector<std::uint8_t> sub(static_cast<std::size_t>(k * k));
    for (int r = 0; r < k; ++r) {
      std::memcpy(&sub[static_cast<std::size_t>(r * k)], &matrix[static_cast<std::size_t>(rows[static_cast<std::size_t>(r)] * k)], static_cast<std::size_t>(k));
    }
    std::vector<std::uint8_t> inverse(static_cast<std::size_t>(k * k));
    if (gf_invert_matrix(sub.data(), inverse.data(), k) != 0) {
      return false;
    }
    const int lost = static_cast<int>(missing.size());
    std::vector<std::uint8_t> coefs(static_cast<std::size_t>(lost * k));
    for (int l = 0; l < lost; ++l) {
      std::memcpy(&coefs[static_cast<std::size_t>(l * k)], &inverse[static_cast<std::size_t>(missing[static_cast<std::size_t>(l)] * k)], static_cast<std::size_t>(k));
    }
    std::vector<std::uint8_t> tables(static_cast<std::size_t>(32 * k * lost));
    ec_init_tables(k, lost, coefs.data(), tables.data());
    std::vector<std::uint8_t *> sources;
    for (int r : rows) {
      sources.push_back(b.shards[static_cast<std::size_t>(r)].data());
    }
    std::vector<std::uint8_t *> outputs;
    for (int l : missing) {
      b.shards[static_cast<std::size_t>(l)].assign(shard_size, 0);
      outputs.push_back(b.shards[static_cast<std::size_t>(l)].data());
    }
    ec_encode_data(static_cast<int>(shard_size), k, lost, tables.data(), sources.data(), outputs.data());
    return true;
  }

  // Frames reassembled from shards.
  class video_frame_collector_t {
  public:
    explicit video_frame_collector_t(std::size_t shard_size):
        shard_size_ {shard_size} {}

    void add(const opened_shard_t &shard) {
      const auto &h = shard.header;
      auto &frame = frames_[h.frame_index];
      frame.block_count = h.block_count();
      frame.fec_blocks_base = static_cast<std::uint8_t>(h.fec_blocks & 0xC0);
      auto &b = frame.blocks[h.block_index()];
      const int k = h.data_shards();
      const int pct = h.percentage();
      if (b.shards.empty()) {
        b.k = k;
        b.pct = pct;
        b.m = parity_for(k, pct);
        b.shards.resize(static_cast<std::size_t>(b.k + b.m));
      }
      const auto j = static_cast<std::size_t>(h.shard_in_block());
      if (j < b.shards.size()) {
        b.shards[j] = shard.bytes;
      }
    }

    // The frame's payload (frame header + encoder output) after rebuilding
    // lost data shards; empty when it cannot be recovered.
    std::optional<bytes_t> payload(std::uint32_t frame_index, std::size_t *rebuilt = nullptr) {
      auto it = frames_.find(frame_index);
      if (it == frames_.end()) {
        return std::nullopt;
      }
      auto &frame = it->second;
      bytes_t out;
      bytes_t last_shard;
      for (int bi = 0; bi < frame.block_count; ++bi) {
        auto bit = frame.blocks.find(bi);
        if (bit == frame.blocks.end()) {
          return std::nullopt;
        }
        auto &b = bit->second;
        for (int i = 0; i < b.k; ++i) {
          if (b.shards[static_cast<std::size_t>(i)].empty() && rebuilt) {
            ++*rebuilt;
          }
        }
        const auto fec_blocks = static_cast<std::uint8_t>(frame.fec_blocks_base | (bi << 4));
        if (!rebuild_block(b, shard_size_, frame_index, fec_blocks)) {
          return std::nullopt;
        }
        for (int i = 0; i < b.k; ++i) {
          const auto &s = b.shards[static_cast<std::size_t>(i)];
          out.insert(out.end(), s.begin() + 32, s.end());
        }
      }
      if (out.size() < 8) {
        return std::nullopt;
      }
      // Trim the padding of the last shard by the frame header's field.
      const std::size_t payload = shard_size_ - 32;
      const std::size_t last = static_cast<std::size_t>(out[4] | (out[5] << 8));
      if (last == 0 || last > payload) {
        return std::nullopt;
      }
      out.resize(out.size() - payload + last);
      return out;
    }

    // Forgets a frame (delivered or given up), so a long stream keeps only
    // the frames in flight.
    void erase(std::uint32_t frame_index) { frames_.erase(frame_index); }

    block_t *block(std::uint32_t frame_index, int index) {
      auto it = frames_.find(frame_index);
      if (it == frames_.end()) {
        return nullptr;
      }
      auto bit = it->second.blocks.find(index);
      return bit == it->second.blocks.end() ? nullptr : &bit->second;
    }

  private:
    struct frame_t {
      int block_count = 1;
      std::uint8_t fec_blocks_base = 0;
      std::map<int, block_t> blocks;
    };

    std::size_t shard_size_;
    std::map<std::uint32_t, frame_t> frames_;
  };

}  // namespace test_support
