#version 330 core
// The chroma pass: U and V of the two input pixels' average.
uniform sampler2D image;
uniform sampler2D output_lut;

layout(std140) uniform ColorMatrix {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
};

in vec2 tex_left;
in vec2 tex_right;
layout(location = 0) out vec2 uv;

// The output look-up table: N entries spread evenly over 0..1, linearly
// interpolated in full precision (the two-entry identity leaves colours as
// they are).
vec3 apply_lut(vec3 rgb) {
  int n = textureSize(output_lut, 0).x;
  vec3 pos = clamp(rgb, 0.0, 1.0) * float(n - 1);
  ivec3 lo = ivec3(floor(pos));
  ivec3 hi = min(lo + 1, ivec3(n - 1));
  vec3 f = pos - vec3(lo);
  return vec3(mix(texelFetch(output_lut, ivec2(lo.r, 0), 0).r, texelFetch(output_lut, ivec2(hi.r, 0), 0).r, f.r),
              mix(texelFetch(output_lut, ivec2(lo.g, 0), 0).g, texelFetch(output_lut, ivec2(hi.g, 0), 0).g, f.g),
              mix(texelFetch(output_lut, ivec2(lo.b, 0), 0).b, texelFetch(output_lut, ivec2(hi.b, 0), 0).b, f.b));
}

void main() {
  vec3 rgb = (apply_lut(texture(image, tex_left).rgb) + apply_lut(texture(image, tex_right).rgb)) * 0.5;
  uv.x = (dot(color_vec_u.xyz, rgb) + color_vec_u.w) * range_uv.x + range_uv.y;
  uv.y = (dot(color_vec_v.xyz, rgb) + color_vec_v.w) * range_uv.x + range_uv.y;
}
