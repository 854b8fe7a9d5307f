// Block packing of up to 2x2 32x32 blocks of a band: each block's kept
// planes (its sub-blocks' base codes less the steps the resolve added)
// gathered into one record of the bitstream, and the block's meta entry
// {word offset, words}. A record that would pass the end of the bitstream
// is not written and its block gets length 0.
#version 450

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer bitstream_t { uint bitstream[]; };
layout(std430, set = 0, binding = 1) writeonly buffer out_meta_t { uvec2 out_meta[]; };
layout(std430, set = 0, binding = 2) readonly buffer meta_t { uvec2 meta[]; };
layout(std430, set = 0, binding = 3) buffer payload_t { uint payload[]; };
layout(std430, set = 0, binding = 4) readonly buffer stats_t { uint stats[]; };
layout(std430, set = 0, binding = 5) readonly buffer quant_t { int quant[]; };

layout(push_constant) uniform constants_t {
  ivec2 size;
  ivec2 blocks32;
  ivec2 blocks8;
  uint code;
  uint sequence;
  ivec2 first32;  // first 32x32 block, 32x32 blocks per row
  ivec2 first8;  // first 8x8 block, 8x8 blocks per row
} pc;

shared uint words_of[4][16];
shared uint start_of[4][16];
shared uint record_at[4];

void main() {
  uint t = gl_LocalInvocationIndex;
  uint local = t >> 4, sb = t & 15;
  ivec2 at32 = ivec2(gl_WorkGroupID.xy) * 2 + ivec2(local & 1, local >> 1);
  bool block_inside = at32.x < pc.blocks32.x && at32.y < pc.blocks32.y;
  ivec2 at8 = at32 * 4 + ivec2(sb & 3, sb >> 2);
  bool inside = block_inside && at8.x < pc.blocks8.x && at8.y < pc.blocks8.y;
  uint block = uint(pc.first32.x + pc.first32.y * at32.y + at32.x);

  uint l = block_inside ? uint(clamp(quant[block], 0, int(pc.code >> 3))) : 0;
  uvec2 code = inside ? meta[pc.first8.x + pc.first8.y * at8.y + at8.x] : uvec2(0);
  uint k = code.y > l ? code.y - l : 0;
  words_of[local][sb] = k != 0 ? 3 + 2 * k : 0;
  barrier();

  if (sb == 0 && block_inside) {
    uint total = 2, mask = 0;
    for (uint s = 0; s < 16; ++s) {
      start_of[local][s] = total;
      total += words_of[local][s];
      mask |= words_of[local][s] != 0 ? 1u << s : 0u;
    }
    uvec2 entry = uvec2(0);
    record_at[local] = 0xFFFFFFFFu;
    if (mask != 0) {
      uint offset = atomicAdd(payload[1], total);
      if (offset + total <= uint(bitstream.length())) {
        bitstream[offset] = mask | (total << 16) | ((pc.sequence & 7u) << 28);
        bitstream[offset + 1] = ((pc.code - 8 * l) & 0xFFu) | (block << 8);
        record_at[local] = offset;
        entry = uvec2(offset, total);
      }
    }
    out_meta[block] = entry;
  }
  barrier();

  if (k == 0 || record_at[local] == 0xFFFFFFFFu) {
    return;
  }
  uint to = record_at[local] + start_of[local][sb];
  uint from = code.x;
  bitstream[to] = k;
  bitstream[to + 1] = payload[from];
  bitstream[to + 2] = payload[from + 1];
  for (uint w = 0; w < 2 * k; ++w) {
    bitstream[to + 3 + w] = payload[from + 2 + w];
  }
}
