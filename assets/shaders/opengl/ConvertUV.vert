#version 330 core
// The chroma pass: each output pixel covers two scaled input pixels side by
// side; the fragment samples the centre of each.
uniform float width_i;  // one scaled input pixel, in texture units

out vec2 tex_left;
out vec2 tex_right;

void main() {
  vec2 corner = vec2(float((gl_VertexID & 1) << 2), float((gl_VertexID & 2) << 1));
  vec2 tex = corner * 0.5;
  tex_left = tex - vec2(width_i * 0.5, 0.0);
  tex_right = tex + vec2(width_i * 0.5, 0.0);
  gl_Position = vec4(corner - 1.0, 0.0, 1.0);
}
