// Colour conversion of the wavelet encoder: one captured frame, cropped and
// scaled, through the optional gamma table, transfer conversion and cursor,
// to separate Y, Cb and Cr planes (Cb and Cr at half resolution unless 4:4:4).
#version 450

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D input_frame;
layout(set = 0, binding = 1) uniform writeonly image2D y_plane;
layout(set = 0, binding = 2) uniform writeonly image2D cb_plane;
layout(set = 0, binding = 3) uniform writeonly image2D cr_plane;
layout(set = 0, binding = 4) uniform sampler2D cursor_texture;
layout(set = 0, binding = 5) uniform sampler2D gamma_texture;

layout(std140, set = 0, binding = 6) uniform frame_constants_t {
  vec4 y_row;
  vec4 cb_row;
  vec4 cr_row;
  ivec4 capture;  // offset x, offset y, frame width, frame height
  ivec4 cursor;  // x, y, width, height in output pixels
  ivec4 output_info;  // width, height, chroma subsampled, vertical flip
  ivec4 modes;  // gamma table present, input mode, HDR output, reserved
} frame;

// The block's three modes, also given as specialisation constants: a
// variant holds only its own gamma, transfer and cursor paths, since
// lavapipe runs the code of every branch whether taken or not.
layout(constant_id = 0) const bool gamma_table = false;
layout(constant_id = 1) const int input_mode = 0;
layout(constant_id = 2) const bool hdr_output = false;

// BT.2087 rows (0.627404, 0.329283, 0.043313), (0.069097, 0.919540, 0.011362),
// (0.016391, 0.088013, 0.895595), written column by column.
const mat3 bt709_to_bt2020 = mat3(
  0.627404, 0.069097, 0.016391,
  0.329283, 0.919540, 0.088013,
  0.043313, 0.011362, 0.895595);

vec3 srgb_encode(vec3 c) {
  c = max(c, vec3(0.0));
  vec3 low = 12.92 * c;
  vec3 high = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
  return mix(high, low, lessThanEqual(c, vec3(0.0031308)));
}

vec3 srgb_decode(vec3 c) {
  vec3 low = c / 12.92;
  vec3 high = pow(max((c + 0.055) / 1.055, vec3(0.0)), vec3(2.4));
  return mix(high, low, lessThanEqual(c, vec3(0.04045)));
}

vec3 pq_encode(vec3 x) {
  vec3 y = pow(max(x, vec3(0.0)), vec3(0.1593017578125));
  return pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), vec3(78.84375));
}

// Linear BT.709 at `nits` per unit to PQ-coded BT.2020.
vec3 to_pq(vec3 linear709, float nits) {
  return pq_encode(bt709_to_bt2020 * linear709 * nits * 0.0001);
}

vec3 colour_at(ivec2 q) {
  vec2 frame_size = vec2(frame.capture.zw);
  vec2 output_size = vec2(frame.output_info.xy);
  vec2 uv = (vec2(frame.capture.xy) + (vec2(q) + 0.5) * frame_size / output_size) / vec2(textureSize(input_frame, 0));
  if (frame.output_info.w != 0) {
    uv.y = 1.0 - uv.y;
  }
  vec3 c = textureLod(input_frame, uv, 0.0).rgb;

  if (gamma_table) {
    float n = float(textureSize(gamma_texture, 0).x);
    vec3 index = (clamp(c, 0.0, 1.0) * (n - 1.0) + 0.5) / n;
    c = vec3(texture(gamma_texture, vec2(index.r, 0.5)).r, texture(gamma_texture, vec2(index.g, 0.5)).g,
             texture(gamma_texture, vec2(index.b, 0.5)).b);
  }

  if (input_mode == 1) {
    c = srgb_encode(c);
  } else if (input_mode == 2) {
    c = to_pq(c, 80.0);
  } else if (input_mode == 3) {
    c = to_pq(srgb_decode(c), 100.0);
  }

  ivec2 inside = q - frame.cursor.xy;
  if (frame.cursor.z > 0 && all(greaterThanEqual(inside, ivec2(0))) && all(lessThan(inside, frame.cursor.zw))) {
    vec4 pointer = texture(cursor_texture, (vec2(inside) + 0.5) / vec2(frame.cursor.zw));
    if (hdr_output && pointer.a > 0.0) {
      pointer.rgb = to_pq(srgb_decode(pointer.rgb / pointer.a), 100.0) * pointer.a;
    }
    c = pointer.rgb + c * (1.0 - pointer.a);
  }
  return c;
}

// Each invocation's colour, for the 2x2 chroma averages of its work group.
shared vec3 colours[16][16];

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 local = ivec2(gl_LocalInvocationID.xy);
  bool inside = all(lessThan(p, frame.output_info.xy));

  vec3 c = vec3(0.0);
  if (inside) {
    c = colour_at(p);
    imageStore(y_plane, p, vec4(dot(frame.y_row, vec4(c, 1.0)), 0.0, 0.0, 1.0));
  }

  ivec2 chroma_at = p;
  if (frame.output_info.z != 0) {
    // Subsampled output has even sizes, so the three neighbours of an even
    // position lie in the same work group: each colour is sampled once.
    colours[local.y][local.x] = c;
    barrier();
    if (!inside || (p.x & 1) != 0 || (p.y & 1) != 0) {
      return;
    }
    c = 0.25 * (c + colours[local.y][local.x + 1] + colours[local.y + 1][local.x] + colours[local.y + 1][local.x + 1]);
    chroma_at = p / 2;
  } else if (!inside) {
    return;
  }
  imageStore(cb_plane, chroma_at, vec4(dot(frame.cb_row, vec4(c, 1.0)), 0.0, 0.0, 1.0));
  imageStore(cr_plane, chroma_at, vec4(dot(frame.cr_row, vec4(c, 1.0)), 0.0, 0.0, 1.0));
}
