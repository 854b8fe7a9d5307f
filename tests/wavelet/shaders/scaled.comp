#version 450
// buf[i] = i * scale, with scale a specialization constant and a push
// constant offset.
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint scale = 1;
layout(push_constant) uniform Push {
  uint offset;
} push;
layout(set = 0, binding = 0, std430) buffer Values {
  uint values[];
} buf;
void main() {
  uint i = gl_GlobalInvocationID.x;
  buf.values[i] = i * scale + push.offset;
}
