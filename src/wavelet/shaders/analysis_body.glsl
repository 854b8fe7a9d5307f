// Forward CDF 9/7 transform of one 32x32 tile of a level's input into 16x16
// coefficients of each of the level's four bands (layers 0 to 3 of the
// component's band array). The input is read with whole-sample symmetric
// extension, first of the input to the covered size, then of the covered
// size beyond its ends, so every tile sees the same signal a whole-plane
// transform would.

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

// 32 samples and 4 of extension on each side (plus one) in both directions.
const int span = 41;
shared float tile[span][span];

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

float read_input(ivec2 p) {
  int x = wsym(wsym(p.x, pc.covered.x), pc.input_size.x);
  int y = wsym(wsym(p.y, pc.covered.y), pc.input_size.y);
  float v = texelFetch(input_plane, ivec2(x, y), 0).r;
  return source_input ? v - 0.5 : v;
}

const float alpha = -1.586134342;
const float beta = -0.052980118;
const float gamma_ = 0.882911076;
const float delta = 0.443506852;
const float low_scale = 0.8128931;
const float high_scale = 1.2301741;

// Even positions of the window hold s, odd ones d; positions near the
// window's ends go stale but lie outside what the tile's centre needs.
void lift_row(int y) {
  for (int j = 1; j < span - 1; j += 2) tile[y][j] += alpha * (tile[y][j - 1] + tile[y][j + 1]);
  for (int j = 2; j < span - 1; j += 2) tile[y][j] += beta * (tile[y][j - 1] + tile[y][j + 1]);
  for (int j = 1; j < span - 1; j += 2) tile[y][j] += gamma_ * (tile[y][j - 1] + tile[y][j + 1]);
  for (int j = 2; j < span - 1; j += 2) tile[y][j] += delta * (tile[y][j - 1] + tile[y][j + 1]);
}

void lift_column(int x) {
  for (int j = 1; j < span - 1; j += 2) tile[j][x] += alpha * (tile[j - 1][x] + tile[j + 1][x]);
  for (int j = 2; j < span - 1; j += 2) tile[j][x] += beta * (tile[j - 1][x] + tile[j + 1][x]);
  for (int j = 1; j < span - 1; j += 2) tile[j][x] += gamma_ * (tile[j - 1][x] + tile[j + 1][x]);
  for (int j = 2; j < span - 1; j += 2) tile[j][x] += delta * (tile[j - 1][x] + tile[j + 1][x]);
}

void main() {
  int index = int(gl_LocalInvocationIndex);
  ivec2 origin = ivec2(gl_WorkGroupID.xy) * 32 - 4;
  for (int k = index; k < span * span; k += 64) {
    tile[k / span][k % span] = read_input(origin + ivec2(k % span, k / span));
  }
  barrier();
  if (index < span) {
    lift_row(index);
  }
  barrier();
  if (index < 32) {
    lift_column(4 + index);
  }
  barrier();

  ivec2 band_size = pc.covered / 2;
  for (int k = index; k < 256; k += 64) {
    ivec2 uv = ivec2(k % 16, k / 16);
    ivec2 at = ivec2(gl_WorkGroupID.xy) * 16 + uv;
    if (at.x >= band_size.x || at.y >= band_size.y) {
      continue;
    }
    int x = 4 + 2 * uv.x, y = 4 + 2 * uv.y;
    imageStore(band_array, ivec3(at, 0), vec4(low_scale * low_scale * tile[y][x]));
    imageStore(band_array, ivec3(at, 1), vec4(high_scale * low_scale * tile[y][x + 1]));
    imageStore(band_array, ivec3(at, 2), vec4(low_scale * high_scale * tile[y + 1][x]));
    imageStore(band_array, ivec3(at, 3), vec4(high_scale * high_scale * tile[y + 1][x + 1]));
  }
}
