// Forward CDF 9/7 transform of one 32x32 tile of a level's input into 16x16
// coefficients of each of the level's four bands (layers 0 to 3 of the
// component's band array). The input is read with whole-sample symmetric
// extension, first of the input to the covered size, then of the covered
// size beyond its ends, so every tile sees the same signal a whole-plane
// transform would.
//
// The 32 outputs of a row or column need 39 samples (4 before, 3 after).
// Each of 39 invocations lifts a whole row in registers; then 64 lift half
// a column each (23 samples for 16 outputs). Shared memory holds the lifted
// rows column by column, four rows to a vector, so the column pass reads
// vectors.

#extension GL_EXT_control_flow_attributes : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

// True for a source plane (samples in 0..1, centred here); false for the
// low-pass band of the level below.
layout(constant_id = 0) const bool source_input = false;

layout(set = 0, binding = 0) uniform sampler2D input_plane;
layout(set = 0, binding = 1, COEFFICIENT_FORMAT) uniform writeonly image2DArray band_array;

layout(push_constant) uniform constants_t {
  ivec2 input_size;
  vec2 inverse_input_size;
  ivec2 covered;
} pc;

const int span = 39;
const int half_span = 23;
// Lifted rows 0 to 38 of the 32 columns the outputs need: rows[c][r / 4][r % 4].
shared vec4 rows[32][10];

int wsym(int i, int n) {
  // Most of a tile lies inside the plane: no division there.
  if (i >= 0 && i < n) {
    return i;
  }
  if (n <= 1) {
    return 0;
  }
  int period = 2 * (n - 1);
  int t = abs(i) % period;
  return t < n ? t : period - t;
}

const float alpha = -1.586134342;
const float beta = -0.052980118;
const float gamma_ = 0.882911076;
const float delta = 0.443506852;
const float low_scale = 0.8128931;
const float high_scale = 1.2301741;

// Even positions hold s, odd ones d. Each step of a window of n samples
// updates only what its central n - 7 positions (4 to n - 4) still need.
#define LIFT(v, n) \
  [[unroll]] for (int j = 1; j < n - 1; j += 2) v[j] += alpha * (v[j - 1] + v[j + 1]); \
  [[unroll]] for (int j = 2; j < n - 2; j += 2) v[j] += beta * (v[j - 1] + v[j + 1]); \
  [[unroll]] for (int j = 3; j < n - 3; j += 2) v[j] += gamma_ * (v[j - 1] + v[j + 1]); \
  [[unroll]] for (int j = 4; j < n - 4; j += 2) v[j] += delta * (v[j - 1] + v[j + 1])

void main() {
  int index = int(gl_LocalInvocationIndex);
  ivec2 origin = ivec2(gl_WorkGroupID.xy) * 32 - 4;

  if (index < span) {
    float v[span];
    int y = wsym(wsym(origin.y + index, pc.covered.y), pc.input_size.y);
    [[unroll]] for (int j = 0; j < span; ++j) {
      int x = wsym(wsym(origin.x + j, pc.covered.x), pc.input_size.x);
      float s = texelFetch(input_plane, ivec2(x, y), 0).r;
      v[j] = source_input ? s - 0.5 : s;
    }
    LIFT(v, span);
    [[unroll]] for (int j = 0; j < 32; ++j) {
      rows[j][index >> 2][index & 3] = v[4 + j];
    }
  }
  barrier();

  // Column 4 + c, rows 16h to 16h + 22 for the outputs of rows 4 + 16h to
  // 19 + 16h; even columns carry bands 0 and 2, odd ones 1 and 3.
  int c = index & 31, h = index >> 5;
  float v[half_span];
  [[unroll]] for (int k = 0; k < 6; ++k) {
    vec4 four = rows[c][4 * h + k];
    [[unroll]] for (int i = 0; i < 4; ++i) {
      if (4 * k + i < half_span) {
        v[4 * k + i] = four[i];
      }
    }
  }
  LIFT(v, half_span);

  ivec2 band_size = pc.covered / 2;
  bool low = (c & 1) == 0;
  int u = int(gl_WorkGroupID.x) * 16 + (c >> 1);
  if (u >= band_size.x) {
    return;
  }
  int top_band = low ? 0 : 1;
  float top_scale = low ? low_scale * low_scale : high_scale * low_scale;
  float bottom_scale = low ? low_scale * high_scale : high_scale * high_scale;
  [[unroll]] for (int k = 0; k < 8; ++k) {
    int at_y = int(gl_WorkGroupID.y) * 16 + 8 * h + k;
    if (at_y < band_size.y) {
      imageStore(band_array, ivec3(u, at_y, top_band), vec4(top_scale * v[4 + 2 * k]));
      imageStore(band_array, ivec3(u, at_y, top_band + 2), vec4(bottom_scale * v[5 + 2 * k]));
    }
  }
}
