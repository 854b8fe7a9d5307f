// Wavelet analysis into 16-bit float coefficient images.
#version 450
#extension GL_GOOGLE_include_directive : require
#define COEFFICIENT_FORMAT r16f
#include "analysis_body.glsl"
