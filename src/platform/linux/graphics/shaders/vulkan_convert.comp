// Colour conversion of the Vulkan encode device: one captured RGB(A) frame,
// cropped and scaled, with the cursor blended in, to a Y plane and an
// interleaved UV plane at half resolution (NV12-style).
#version 450

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D source_frame;
layout(set = 0, binding = 1) uniform writeonly image2D y_plane;
layout(set = 0, binding = 2) uniform writeonly image2D uv_plane;
layout(set = 0, binding = 3) uniform sampler2D cursor_bitmap;

layout(push_constant) uniform params_t {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
  ivec2 source_offset;
  ivec2 source_size;
  ivec2 output_size;
  ivec2 cursor_position;
  ivec2 cursor_size;
  int flip;
} params;

// Colour at output position `position` (pixel centre), in source terms.
vec3 colour_at(vec2 position) {
  vec2 source = (vec2(params.source_offset) + position * vec2(params.source_size) / vec2(params.output_size)) /
                vec2(textureSize(source_frame, 0));
  if (params.flip != 0) {
    source.y = 1.0 - source.y;
  }
  vec3 c = texture(source_frame, source).rgb;

  if (params.cursor_size.x > 0) {
    vec2 inside = position - vec2(params.cursor_position);
    if (all(greaterThanEqual(inside, vec2(0.0))) && all(lessThan(inside, vec2(params.cursor_size)))) {
      vec4 cursor = texture(cursor_bitmap, inside / vec2(params.cursor_size));
      c = mix(c, cursor.bgr, cursor.a);
    }
  }
  return c;
}

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, params.output_size))) {
    return;
  }

  vec2 centre = vec2(p) + 0.5;
  vec3 c = colour_at(centre);
  float y = (dot(params.color_vec_y.xyz, c) + params.color_vec_y.w) * params.range_y.x + params.range_y.y;
  imageStore(y_plane, p, vec4(y, 0.0, 0.0, 1.0));

  if ((p.x & 1) != 0 || (p.y & 1) != 0) {
    return;
  }
  // The 2x2 block of output pixels this chroma sample covers. Positions are
  // in output terms and colour_at applies the flip, so for a bottom-up frame
  // the next output row already is the row above in the stored image.
  vec3 average = 0.25 * (c + colour_at(centre + vec2(1.0, 0.0)) + colour_at(centre + vec2(0.0, 1.0)) +
                         colour_at(centre + vec2(1.0, 1.0)));
  float u = (dot(params.color_vec_u.xyz, average) + params.color_vec_u.w) * params.range_uv.x + params.range_uv.y;
  float v = (dot(params.color_vec_v.xyz, average) + params.color_vec_v.w) * params.range_uv.x + params.range_uv.y;
  imageStore(uv_plane, p / 2, vec4(u, v, 0.0, 1.0));
}
