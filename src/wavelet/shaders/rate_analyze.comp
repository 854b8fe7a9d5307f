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

// Per step, the 16 sub-blocks' bits and errors, four sub-blocks to a vector.
shared uvec4 bits_at[16][4];
shared vec4 error_at[16][4];
shared uint size_of[16];
shared float error_of[16];
shared ivec4 bucket_of[4];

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
    bits_at[q][sb >> 2][sb & 3] = bits;
    error_at[q][sb >> 2][sb & 3] = error;
  }
  barrier();

  if (i < 16) {
    // Sub-blocks summed in order.
    uint bits = 0;
    float error = 0.0;
    for (int s = 0; s < 4; ++s) {
      uvec4 b = bits_at[i][s];
      vec4 e = error_at[i][s];
      for (int k = 0; k < 4; ++k) {
        bits += b[k];
        error += e[k];
      }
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
    bucket_of[i >> 2][i & 3] = min(b, 112 + int(i));
  }
  barrier();

  uint block = pc.first32 + pc.per_row32 * gl_WorkGroupID.y + gl_WorkGroupID.x;
  if (i == 0) {
    atomicAdd(bucket[1], size_of[0]);
  } else if (i < 16) {
    // Each step's bucket at least one above the step before: the running
    // maximum up to this step, in registers.
    int own = 0, previous = -1;
    for (int s = 0; s < 4; ++s) {
      ivec4 four = bucket_of[s];
      for (int k = 0; k < 4; ++k) {
        int l = 4 * s + k;
        int raised = l == 0 ? four[k] : max(four[k], previous + 1);
        own = l == int(i) ? raised : own;
        previous = raised;
      }
    }
    uint saving = size_of[i - 1] - size_of[i];
    if (saving != 0) {
      uint b = uint(own);
      atomicAdd(bucket[16 + b * 16 + (block >> pc.log2_span)], saving);
      uint entry = 2064 + 2 * (block + b * pc.entries_per_bucket);
      bucket[entry] = i;
      bucket[entry + 1] = block | (saving << 16);
    }
  }
}
