#version 330 core
// The luma pass.
uniform sampler2D image;
uniform sampler2D output_lut;

layout(std140) uniform ColorMatrix {
  vec4 color_vec_y;
  vec4 color_vec_u;
  vec4 color_vec_v;
  vec2 range_y;
  vec2 range_uv;
};

in vec2 tex;
layout(location = 0) out float y;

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
  vec3 rgb = apply_lut(texture(image, tex).rgb);
  y = (dot(color_vec_y.xyz, rgb) + color_vec_y.w) * range_y.x + range_y.y;
}
