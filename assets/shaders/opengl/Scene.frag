#version 330 core
// The texture on unit 0 unchanged, alpha included.
uniform sampler2D image;

in vec2 tex;
layout(location = 0) out vec4 color;

void main() {
  color = texture(image, tex);
}
