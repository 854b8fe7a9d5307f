// Quantisation of one 32x32 area of a band: per 8x8 sub-block the
// magnitudes at the band's step, the base code (sign plane and magnitude
// planes, most significant first) appended to the payload, the meta entry
// {payload word offset, planes} and the rate statistics of 15 coarser steps.
#version 450

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

// Left at its default.
layout(constant_id = 1) const bool unused_flag = false;

layout(set = 0, binding = 0) uniform sampler2DArray band_array;
layout(std430, set = 0, binding = 1) buffer meta_t { uvec2 meta[]; };
layout(std430, set = 0, binding = 2) buffer stats_t { uint stats[]; };
// Word 0: words handed out (codes start at word 2); word 1: the packing's.
layout(std430, set = 0, binding = 3) buffer payload_t { uint payload[]; };

layout(push_constant) uniform constants_t {
  ivec2 size;
  ivec2 blocks8;
  vec2 inverse_size;
  float band;
  float inverse_step;
  ivec2 first8;  // first 8x8 block, 8x8 blocks per row
  float weight;
} pc;

// Per 8x8 sub-block: its coefficients (four to a vector, in coefficient
// order), and its code planes (sign plane first, then magnitude planes) as
// two words each, gathered row by row.
shared vec4 values[16][16];
shared uint plane_words[16][32];
shared uint largest[16];
shared uint planes_of[16];
shared uint offset_of[16];

void main() {
  uint t = gl_LocalInvocationIndex;
  uint sb = t / 8, row = t % 8;
  ivec2 at8 = ivec2(gl_WorkGroupID.xy) * 4 + ivec2(sb & 3, sb >> 2);
  bool inside = at8.x < pc.blocks8.x && at8.y < pc.blocks8.y;
  if (row == 0) {
    largest[sb] = 0;
  }
  for (uint w = row; w < 32; w += 8) {
    plane_words[sb][w] = 0;
  }
  barrier();
  // Each invocation keeps its row's magnitudes and signs for the planes.
  uint mags[8];
  float row_values[8];
  uint signs = 0;
  uint high = 0;
  for (int i = 0; i < 8; ++i) {
    ivec2 uv = at8 * 8 + ivec2(i, row);
    float v = 0.0;
    if (inside && uv.x < pc.size.x && uv.y < pc.size.y) {
      v = texelFetch(band_array, ivec3(uv, int(pc.band)), 0).r;
    }
    uint m = uint(min(floor(abs(v) * pc.inverse_step), 32767.0));
    row_values[i] = v;
    mags[i] = m;
    signs |= v < 0.0 ? 1u << i : 0u;
    high = max(high, m);
  }
  values[sb][2 * row] = vec4(row_values[0], row_values[1], row_values[2], row_values[3]);
  values[sb][2 * row + 1] = vec4(row_values[4], row_values[5], row_values[6], row_values[7]);
  atomicMax(largest[sb], high);
  barrier();

  uint block = uint(pc.first8.x + pc.first8.y * at8.y + at8.x);
  if (row == 0) {
    uint k0 = uint(findMSB(largest[sb]) + 1);
    uint offset = 0;
    if (inside && k0 != 0) {
      uint size = 2 + 2 * k0;
      offset = atomicAdd(payload[0], size) + 2;
      // A code that would pass the end of the payload is dropped.
      if (offset + size > uint(payload.length())) {
        k0 = 0;
        offset = 0;
      }
    }
    planes_of[sb] = k0;
    offset_of[sb] = offset;
    if (inside) {
      meta[block] = uvec2(offset, k0);
      stats[block * 16] = min(k0, 14u);
    }
  }
  barrier();
  uint k0 = planes_of[sb];

  // This row's byte of each plane; rows 0-3 fill the first word, 4-7 the
  // second.
  uint half_word = row >> 2, shift = (row & 3) * 8;
  if (k0 != 0) {
    atomicOr(plane_words[sb][half_word], signs << shift);
  }
  for (uint p = 0; p < k0; ++p) {
    uint bit = k0 - 1 - p;
    uint bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits |= ((mags[i] >> bit) & 1u) << i;
    }
    if (bits != 0) {
      atomicOr(plane_words[sb][2 + 2 * p + half_word], bits << shift);
    }
  }

  if (inside) {
    // Each invocation sums up to two of the steps, both in one walk over
    // the coefficients and each in coefficient order.
    float step = 1.0 / pc.inverse_step;
    uint qa = row, qb = row + 8;
    float coarse_a = step * float(1u << qa);
    float coarse_b = step * float(1u << qb);
    float error_a = 0.0, error_b = 0.0;
    for (int i = 0; i < 16; ++i) {
      vec4 four = values[sb][i];
      for (int j = 0; j < 4; ++j) {
        float a = abs(four[j]);
        uint m = k0 != 0 ? uint(min(floor(a * pc.inverse_step), 32767.0)) : 0;
        uint ma = m >> qa, mb = m >> qb;
        float rebuilt_a = ma != 0 ? (float(ma) + 0.5) * coarse_a : 0.0;
        float rebuilt_b = mb != 0 ? (float(mb) + 0.5) * coarse_b : 0.0;
        float ea = a - rebuilt_a;
        float eb = a - rebuilt_b;
        error_a += ea * ea;
        error_b += eb * eb;
      }
    }
    for (uint n = 0; n < 2; ++n) {
      uint q = n == 0 ? qa : qb;
      if (q < 15) {
        uint k = k0 > q ? k0 - q : 0;
        uint bits = k != 0 ? 32 * (3 + 2 * k) - 24 : 0;
        float error = min(65504.0, pc.weight * (n == 0 ? error_a : error_b));
        stats[block * 16 + 1 + q] = (packHalf2x16(vec2(error, 0.0)) & 0xFFFFu) | (bits << 16);
      }
    }
  }
  barrier();

  if (k0 == 0) {
    return;
  }
  uint base = offset_of[sb];
  for (uint w = row; w < 2 + 2 * k0; w += 8) {
    payload[base + w] = plane_words[sb][w];
  }
}
