// Rate analysis of one 32x32 block of a band: its coded size and weighted
// error at each of 16 steps, the rate bucket of every step (error added per
// word saved, on a log scale), and the counters and entries the resolve
// walks to meet a frame's target.
#version 450

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// Word 1: total words; words 16..2063: counters; from word 2064: entries.
layout(std430, set = 0, binding = 0) buffer bucket_t { uint bucket[]; };
layout(std430, set = 0, binding = 1) readonly buffer stats_t { uint stats[]; };

layout(push_constant) uniform constants_t {
  uint width, height;
  uint blocks8_x, blocks8_y;
  uint first8, per_row8;
  uint first32, per_row32;
  uint blocks32;
  uint entries_per_bucket;  // 16 p
  uint log2_span;
} pc;

shared uint bits_at[16][16];
shared float error_at[16][16];
shared uint size_of[16];
shared float error_of[16];
shared int bucket_of[16];

void main() {
  uint i = gl_LocalInvocationIndex;
  uint sb = i & 15;
  uvec2 at8 = gl_WorkGroupID.xy * 4 + uvec2(i & 3, (i >> 2) & 3);
  bool inside = at8.x < pc.blocks8_x && at8.y < pc.blocks8_y;
  uint index8 = pc.first8 + pc.per_row8 * at8.y + at8.x;
  uint n = inside ? stats[index8 * 16] : 0;
  for (uint q = i >> 4; q < 16; q += 4) {
    uint bits = 0;
    float error = 0.0;
    if (inside) {
      uint word = stats[index8 * 16 + 1 + min(q, n)];
      bits = word >> 16;
      bits += bits != 0 ? 24 : 0;
      error = unpackHalf2x16(word & 0xFFFFu).x;
    }
    bits_at[q][sb] = bits;
    error_at[q][sb] = error;
  }
  barrier();

  if (i < 16) {
    uint bits = 0;
    float error = 0.0;
    for (int s = 0; s < 16; ++s) {
      bits += bits_at[i][s];
      error += error_at[i][s];
    }
    size_of[i] = (bits + (bits != 0 ? 64 : 0) + 31) >> 5;
    error_of[i] = error;
  }
  barrier();

  if (i < 16) {
    int b = 0;
    if (i != 0 && size_of[i] != size_of[0]) {
      float de = max(error_of[i] - error_of[0], 0.0);
      float ds = float(size_of[0] - size_of[i]);
      b = de == 0.0 ? 0 : int(floor(max(2.0 * log2(de / ds) + 60.5, 0.0)));
    }
    bucket_of[i] = min(b, 112 + int(i));
  }
  barrier();
  if (i == 0) {
    // Each step's bucket at least one above the step before.
    for (int l = 1; l < 16; ++l) {
      bucket_of[l] = max(bucket_of[l], bucket_of[l - 1] + 1);
    }
  }
  barrier();

  uint block = pc.first32 + pc.per_row32 * gl_WorkGroupID.y + gl_WorkGroupID.x;
  if (i == 0) {
    atomicAdd(bucket[1], size_of[0]);
  } else if (i < 16) {
    uint saving = size_of[i - 1] - size_of[i];
    if (saving != 0) {
      uint b = uint(bucket_of[i]);
      atomicAdd(bucket[16 + b * 16 + (block >> pc.log2_span)], saving);
      uint entry = 2064 + 2 * (block + b * pc.entries_per_bucket);
      bucket[entry] = i;
      bucket[entry + 1] = block | (saving << 16);
    }
  }
}
