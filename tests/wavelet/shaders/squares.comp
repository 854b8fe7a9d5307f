// Test kernel: buf[i] = i * i for i below the pushed count.
#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Out { uint v[]; } buf;
layout(push_constant) uniform Push { uint count; } p;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < p.count) {
    buf.v[i] = i * i;
  }
}
