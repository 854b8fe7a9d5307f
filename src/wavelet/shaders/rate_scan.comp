// Inclusive prefix sums of the 2048 rate counters, in counter order.
#version 450

layout(local_size_x = 512, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) buffer bucket_t { uint bucket[]; };

shared uint totals[512];

void main() {
  uint k = gl_LocalInvocationIndex;
  uint base = 16 + 4 * k;
  uint c0 = bucket[base], c1 = c0 + bucket[base + 1], c2 = c1 + bucket[base + 2], c3 = c2 + bucket[base + 3];
  totals[k] = c3;
  barrier();
  for (uint stride = 1; stride < 512; stride *= 2) {
    uint add = k >= stride ? totals[k - stride] : 0;
    barrier();
    totals[k] += add;
    barrier();
  }
  uint before = k > 0 ? totals[k - 1] : 0;
  bucket[base] = c0 + before;
  bucket[base + 1] = c1 + before;
  bucket[base + 2] = c2 + before;
  bucket[base + 3] = c3 + before;
}
