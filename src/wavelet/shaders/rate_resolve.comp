// Resolve of one rate counter: when the counters before it do not save
// enough to meet the target, applies its entries in block order until they
// do. One subgroup per work group.
#version 450
#extension GL_KHR_shader_subgroup_basic : require
#extension GL_KHR_shader_subgroup_arithmetic : require

layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer bucket_t { uint bucket[]; };
layout(std430, set = 0, binding = 1) buffer quant_t { int quant[]; };

layout(push_constant) uniform constants_t {
  uint target_words;
  uint span;  // p: entries per counter
} pc;

void main() {
  uint g = gl_WorkGroupID.x;
  uint lanes = gl_WorkGroupSize.x;
  uint lane = gl_LocalInvocationIndex;
  int excess = int(bucket[1]) - int(pc.target_words);
  uint prior = g == 0 ? 0 : bucket[16 + g - 1];
  if (bucket[16 + g] == prior) {
    return;
  }
  int needed = excess - int(prior);
  if (needed <= 0) {
    return;
  }
  int saved = 0;
  for (uint i = 0; i < pc.span && saved < needed; i += lanes) {
    uint index = i + lane;
    uint word = 0, step = 0;
    if (index < pc.span) {
      uint entry = 2064 + 2 * (g * pc.span + index);
      step = bucket[entry];
      word = bucket[entry + 1];
    }
    int saving = int(word >> 16);
    int before = subgroupInclusiveAdd(saving) - saving;
    if (saving != 0 && saved + before < needed) {
      atomicMax(quant[word & 0xFFFFu], int(step));
    }
    saved += subgroupAdd(saving);
  }
}
