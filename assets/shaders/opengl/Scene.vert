#version 330 core
// One triangle that covers the viewport, drawn from the vertex index alone;
// the texture coordinates span the whole bound texture.
out vec2 tex;

void main() {
  vec2 corner = vec2(float((gl_VertexID & 1) << 2), float((gl_VertexID & 2) << 1));
  tex = corner * 0.5;
  gl_Position = vec4(corner - 1.0, 0.0, 1.0);
}
