#version 450
// buf[i] = i * i for every invocation.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Squares {
  uint values[];
} buf;
void main() {
  uint i = gl_GlobalInvocationID.x;
  buf.values[i] = i * i;
}
