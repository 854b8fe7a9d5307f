// The wavelet encoder's device objects and the recording of its passes.
#include "wavelet/encoder/wavelet_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "wavelet/command_buffer.h"
#include "wavelet/device.h"
#include "wavelet/shader_resource_layout.h"
#include "wavelet/vantile_log.h"

#include "analysis_f16.comp.spv.h"
#include "analysis_f32.comp.spv.h"
#include "pack.comp.spv.h"
#include "quantise.comp.spv.h"
#include "rate_analyze.comp.spv.h"
#include "rate_resolve.comp.spv.h"
#include "rate_scan.comp.spv.h"

namespace SableWave {

  // ---- quantiser ----------------------------------------------------------

  std::uint32_t quantiser_code(float step) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(step);
    const std::uint32_t exponent = (bits >> 23) & 0xFF;
    const std::uint32_t high = exponent > 131 ? 0 : 131 - exponent;
    return (std::min<std::uint32_t>(high, 31) << 3) | ((bits >> 20) & 7);
  }

  double quantiser_step(std::uint32_t code) {
    return (8.0 + (code & 7)) * std::ldexp(1.0, 1 - static_cast<int>(code >> 3));
  }

  int band_shift(int precision, int component, int level, int band) {
    static constexpr int fine[4] = {10, 9, 9, 8}, coarse[4] = {8, 7, 7, 6};
    return (precision == 0 ? coarse : fine)[band] + level - (level == 0 && component > 0 ? 1 : 0);
  }

  namespace {
    float band_step(int precision, int component, int level, int band) {
      const double cap = precision == 0 ? 512.0 : 4096.0;
      return static_cast<float>(1.0 / std::min(std::ldexp(1.0, band_shift(precision, component, level, band)), cap));
    }
  }  // namespace

  std::uint32_t band_code(int precision, int component, int level, int band) {
    return quantiser_code(band_step(precision, component, level, band));
  }

  float distortion_weight(int precision, int component, int level, int band) {
    // Mannos-Sakrison contrast sensitivity at the band's frequency.
    static constexpr double frequency[4] = {11.539982, 25.804186, 25.804186, 34.619946};
    const double f = std::max(8.0, frequency[band] * std::ldexp(1.0, -level));
    const double u = 0.114 * f;
    const double weight = 2.6 * (u + 0.0192) * std::exp(-std::pow(u, 1.1));
    const double scaled = std::ldexp(1.0, band_shift(precision, component, level, band)) * weight;
    return static_cast<float>(scaled * scaled / 256.0);
  }

  std::uint64_t block_count(int width, int height, bool yuv444) {
    const auto aligned = [](int v) {
      return static_cast<std::uint64_t>(std::max(128, (v + 31) / 32 * 32));
    };
    const std::uint64_t w = aligned(width) / 2, h = aligned(height) / 2;
    std::uint64_t n = 0;
    for (int level = 4; level >= 0; --level) {
      const std::uint64_t lw = std::max<std::uint64_t>(1, w >> level), lh = std::max<std::uint64_t>(1, h >> level);
      const std::uint64_t per_band = (lw + 31) / 32 * ((lh + 31) / 32);
      const std::uint64_t bands = level == 4 ? 4 : 3;
      const std::uint64_t components = level > 0 || yuv444 ? 3 : 1;
      n += per_band * bands * components;
    }
    return n;
  }

  std::string layout_refusal(int width, int height, bool yuv444) {
    if (width > max_dimension || height > max_dimension) {
      return std::to_string(width) + "x" + std::to_string(height) + " exceeds the wavelet layout's " + std::to_string(max_dimension) + " pixels per side";
    }
    const std::uint64_t n = block_count(width, height, yuv444);
    if (n > max_block_count) {
      return std::to_string(width) + "x" + std::to_string(height) + (yuv444 ? " 4:4:4" : " 4:2:0") + " needs " + std::to_string(n) +
             " coefficient blocks, more than the " + std::to_string(max_block_count) + " the wavelet layout can index";
    }
    return {};
  }

  std::uint32_t group_span(std::uint32_t blocks32) {
    if (blocks32 == 0) {
      return 0;
    }
    return std::bit_ceil((blocks32 + 15) / 16);
  }

  subgroup_caps_t subgroup_caps_of(const Vulkan::Device &device) {
    const auto &f = device.get_device_features();
    subgroup_caps_t c;
    c.size_control = f.subgroup_size_control.subgroupSizeControl || f.vk13.subgroupSizeControl;
    c.full_subgroups = f.subgroup_size_control.computeFullSubgroups || f.vk13.computeFullSubgroups;
    // Either record may be the one the device filled.
    const auto stages = f.subgroup_size_props.requiredSubgroupSizeStages | f.props13.requiredSubgroupSizeStages;
    c.required_in_compute = (stages & VK_SHADER_STAGE_COMPUTE_BIT) != 0;
    c.min_size = f.subgroup_size_props.minSubgroupSize ? f.subgroup_size_props.minSubgroupSize : f.props13.minSubgroupSize;
    c.max_size = f.subgroup_size_props.maxSubgroupSize ? f.subgroup_size_props.maxSubgroupSize : f.props13.maxSubgroupSize;
    c.operations = f.subgroup_props.supportedOperations | f.props11.subgroupSupportedOperations;
    c.int16 = f.features2.features.shaderInt16;
    c.storage8 = f.vk12.storageBuffer8BitAccess || f.storage_8bit.storageBuffer8BitAccess;
    return c;
  }

  bool subgroup_size_range_supported(const subgroup_caps_t &c, unsigned min_log2, unsigned max_log2) {
    if (!c.size_control || !c.full_subgroups) {
      return false;
    }
    if (min_log2 == 0 && max_log2 == 0) {
      return true;
    }
    const std::uint32_t want_lo = 1u << min_log2, want_hi = 1u << max_log2;
    if (c.min_size >= want_lo && c.max_size <= want_hi) {
      return true;
    }
    if (c.max_size < want_lo || c.min_size > want_hi) {
      return false;
    }
    return c.required_in_compute;
  }

  unsigned resolve_subgroup_size(const subgroup_caps_t &c) {
    if (!c.size_control || !c.full_subgroups) {
      return 0;
    }
    const std::uint32_t lo = c.min_size, hi = c.max_size;
    unsigned size = 64;
    bool usable = false;
    if (hi < 64) {
      size = 16;
      usable = (lo == 16 && hi == 16) || (lo <= 16 && 16 <= hi && c.required_in_compute);
    } else if (lo < 64) {
      usable = c.required_in_compute;
    } else {
      usable = (lo == 64 && hi == 64) || (lo == 64 && c.required_in_compute);
    }
    if (usable) {
      return size;
    }
    return subgroup_size_range_supported(c, 5, 5) ? 32 : 0;
  }

  bool encoder_supported(const subgroup_caps_t &c) {
    if ((c.operations & 0x7F) != 0x7F) {
      Util::log_error("There are missing subgroup features. Device supports #%x, but requires #%x.", c.operations, 0x7Fu);
      return false;
    }
    if (!c.int16 || !c.storage8) {
      return false;
    }
    const bool sixteen = c.size_control && c.full_subgroups &&
                         ((c.min_size == 16 && c.max_size == 16) || (c.min_size <= 16 && 16 <= c.max_size && c.required_in_compute));
    return sixteen || subgroup_size_range_supported(c, 5, 5) || subgroup_size_range_supported(c, 6, 6);
  }

  // ---- coefficient images, views and block layout --------------------------

  WaveletBuffers::~WaveletBuffers() {
    release_samplers();
  }

  void WaveletBuffers::release_samplers() {
    if (device) {
      for (VkSampler *s : {&mirror_sampler, &border_sampler}) {
        if (*s) {
          device->destroy_sampler_deferred(*s);
          *s = VK_NULL_HANDLE;
        }
      }
    }
  }

  const Vulkan::Image &WaveletBuffers::level_image(int level) const {
    return precision == 1 && level >= 2 ? *low_res : *high_res;
  }

  void WaveletBuffers::init(Vulkan::Device *dev, int w, int h, int mode, int prec) {
    release_samplers();
    device = dev;
    chroma_mode = mode;
    precision = prec;
    width = w;
    height = h;
    aligned_width = std::max(128, (w + 31) / 32 * 32);
    aligned_height = std::max(128, (h + 31) / 32 * 32);

    const auto &table = device->get_device_table();
    VkSamplerCreateInfo sampler {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    if (table.vkCreateSampler(device->get_device(), &sampler, nullptr, &mirror_sampler) != VK_SUCCESS) {
      Util::log_error("Failed to create sampler.");
      mirror_sampler = VK_NULL_HANDLE;
    }
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    sampler.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (table.vkCreateSampler(device->get_device(), &sampler, nullptr, &border_sampler) != VK_SUCCESS) {
      Util::log_error("Failed to create sampler.");
      border_sampler = VK_NULL_HANDLE;
    }

    Vulkan::ImageCreateInfo info;
    info.domain = Vulkan::ImageDomain::Physical;
    info.width = static_cast<std::uint32_t>(aligned_width / 2);
    info.height = static_cast<std::uint32_t>(aligned_height / 2);
    info.layers = 12;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    info.layout_type = Vulkan::ImageLayoutType::General;
    info.format = precision == 2 ? VK_FORMAT_R32_SFLOAT : VK_FORMAT_R16_SFLOAT;
    info.levels = precision == 1 ? 2 : 5;
    high_res = device->create_image(info);
    low_res = {};
    if (precision == 1) {
      info.width = static_cast<std::uint32_t>(aligned_width / 8);
      info.height = static_cast<std::uint32_t>(aligned_height / 8);
      info.format = VK_FORMAT_R32_SFLOAT;
      info.levels = 3;
      low_res = device->create_image(info);
    }
    const auto name = [&](const Vulkan::ImageHandle &image, const char *text) {
      if (image && device->get_device_features().supports_debug_utils && table.vkSetDebugUtilsObjectNameEXT) {
        VkDebugUtilsObjectNameInfoEXT n {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
        n.objectType = VK_OBJECT_TYPE_IMAGE;
        n.objectHandle = reinterpret_cast<std::uint64_t>(image->get_image());
        n.pObjectName = text;
        table.vkSetDebugUtilsObjectNameEXT(device->get_device(), &n);
      }
    };
    name(high_res, "wavelet-buffer-high-res");
    name(low_res, "wavelet-buffer-low-res");

    for (int l = 0; l < 5; ++l) {
      const bool low = precision == 1 && l >= 2;
      Vulkan::Image *image = low ? low_res.get() : high_res.get();
      for (int c = 0; c < 3; ++c) {
        band_views[c][l] = {};
        low_pass_views[c][l] = {};
        if (!image) {
          continue;
        }
        Vulkan::ImageViewCreateInfo v;
        v.image = image;
        v.base_level = static_cast<std::uint32_t>(low ? l - 2 : l);
        v.levels = 1;
        v.base_layer = static_cast<std::uint32_t>(4 * c);
        v.layers = 4;
        v.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
        band_views[c][l] = device->create_image_view(v);
        v.layers = 1;
        v.view_type = VK_IMAGE_VIEW_TYPE_2D;
        low_pass_views[c][l] = device->create_image_view(v);
      }
    }

    allocate();

    const auto &f = device->get_device_features();
    const auto &props = device->get_gpu_properties();
    const std::uint32_t vendor = props.vendorID;
    const bool known_vendor = vendor == 0x1002 || vendor == 0x8086 || vendor == 0x10DE;
    use_texel_buffers = props.limits.maxTexelBufferElements > 16777215u &&
                        (!f.vk12.storageBuffer8BitAccess || (!known_vendor && f.driver_id != VkDriverId(21)));
    if (use_texel_buffers) {
      Util::log_info("Using texel buffers instead of SSBO.");
    }
  }

  void WaveletBuffers::allocate() {
    const auto w = static_cast<std::uint32_t>(aligned_width / 2), h = static_cast<std::uint32_t>(aligned_height / 2);
    for (int level = 4; level >= 0; --level) {
      for (int c = 0; c < 3; ++c) {
        if (!has(c, level)) {
          continue;
        }
        const std::uint32_t lw = std::max(1u, w >> level), lh = std::max(1u, h >> level);
        const std::uint32_t bw8 = (lw + 7) / 8, bh8 = (lh + 7) / 8, bw32 = (lw + 31) / 32, bh32 = (lh + 31) / 32;
        for (int k = level == 4 ? 0 : 1; k < 4; ++k) {
          bands[c][level][k] = {blocks8, bw8, blocks32, bw32, bw32 * bh32};
          for (std::uint32_t gy = 0; gy < (bh8 + 3) / 4; ++gy) {
            for (std::uint32_t gx = 0; gx < (bw8 + 3) / 4; ++gx) {
              blocks.push_back({blocks8 + 4 * gy * bw8 + 4 * gx, bw8, std::min(4u, bw8 - 4 * gx), std::min(4u, bh8 - 4 * gy)});
              ++blocks32;
            }
          }
          blocks8 += bw8 * bh8;
        }
      }
    }
  }

  // ---- the encoder ----------------------------------------------------------

  namespace {
    Vulkan::ShaderResourceLayout make_layout(std::uint32_t samplers, std::uint32_t storage_images, std::uint32_t storage_buffers, std::uint32_t push_size,
                                             std::uint32_t spec_mask) {
      Vulkan::ShaderResourceLayout l;
      std::memset(&l, 0, sizeof(l));
      auto &s = l.sets[0];
      s.combined_image_sampler_mask = samplers;
      s.storage_image_mask = storage_images;
      s.storage_buffer_mask = storage_buffers;
      s.float_view_mask = samplers | storage_images;
      for (unsigned b = 0; b < Vulkan::VULKAN_NUM_BINDINGS; ++b) {
        if ((samplers | storage_images | storage_buffers) & (1u << b)) {
          s.array_size[b] = 1;
        }
      }
      l.push_constant_size = push_size;
      l.spec_constant_mask = spec_mask;
      return l;
    }

    template<std::size_t N>
    Vulkan::Program *program_of(Vulkan::Device &device, const std::uint32_t (&code)[N], const Vulkan::ShaderResourceLayout &layout) {
      return device.get_program(code, sizeof(code), &layout);
    }

    constexpr VkPipelineStageFlags2 compute_stage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

    struct analysis_push_t {
      std::int32_t input_width, input_height;
      float inverse_width, inverse_height;
      std::int32_t covered_width, covered_height;
    };
    static_assert(sizeof(analysis_push_t) == 24);

    struct quantise_push_t {
      std::int32_t width, height;
      std::int32_t blocks8_x, blocks8_y;
      float inverse_width, inverse_height;
      float band;
      float inverse_step;
      std::int32_t first8, per_row8;
      float weight;
    };
    static_assert(sizeof(quantise_push_t) == 44);

    struct rate_push_t {
      std::uint32_t width, height, blocks8_x, blocks8_y, first8, per_row8, first32, per_row32, blocks32, entries_per_bucket, log2_span;
    };
    static_assert(sizeof(rate_push_t) == 44);

    struct pack_push_t {
      std::int32_t width, height;
      std::int32_t blocks32_x, blocks32_y;
      std::int32_t blocks8_x, blocks8_y;
      std::uint32_t code;
      std::uint32_t sequence;
      std::int32_t first32, per_row32;
      std::int32_t first8, per_row8;
    };
    static_assert(sizeof(pack_push_t) == 48);

    std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) {
      return (a + b - 1) / b;
    }
  }  // namespace

  struct Encoder::Impl: WaveletBuffers {
    Vulkan::BufferHandle block_stats;
    Vulkan::BufferHandle meta;
    Vulkan::BufferHandle payload;
    Vulkan::BufferHandle quant;
    Vulkan::BufferHandle bucket;
    Vulkan::Program *analysis16 = nullptr;
    Vulkan::Program *analysis32 = nullptr;
    Vulkan::Program *quantise = nullptr;
    Vulkan::Program *rate_analyze = nullptr;
    Vulkan::Program *rate_scan = nullptr;
    Vulkan::Program *rate_resolve = nullptr;
    Vulkan::Program *pack = nullptr;
    std::uint32_t frame_index = 0;

    void allocate() override {
      WaveletBuffers::allocate();
      const auto make = [&](Vulkan::BufferHandle &slot, VkDeviceSize size, const char *name) {
        Vulkan::BufferCreateInfo info;
        info.domain = Vulkan::BufferDomain::Device;
        info.size = std::max<VkDeviceSize>(size, 4);
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        slot = device->create_buffer(info);
        const auto &table = device->get_device_table();
        if (slot && device->get_device_features().supports_debug_utils && table.vkSetDebugUtilsObjectNameEXT) {
          VkDebugUtilsObjectNameInfoEXT n {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
          n.objectType = VK_OBJECT_TYPE_BUFFER;
          n.objectHandle = reinterpret_cast<std::uint64_t>(slot->get_buffer());
          n.pObjectName = name;
          table.vkSetDebugUtilsObjectNameEXT(device->get_device(), &n);
        }
      };
      const std::uint32_t p = group_span(blocks32);
      make(block_stats, VkDeviceSize {blocks8} * 64, "block-stat-buffer");
      make(meta, VkDeviceSize {blocks8} * 8, "meta-buffer");
      make(payload, VkDeviceSize(aligned_width) * aligned_height * (chroma_mode == 1 ? 4 : 2), "payload-data");
      make(quant, VkDeviceSize {blocks32} * 4, "quant-buffer");
      make(bucket, VkDeviceSize {p} * 16384 + 8256, "bucket-buffer");
    }

    bool setup(Vulkan::Device &dev, int w, int h, bool yuv444, int prec) {
      init(&dev, w, h, yuv444 ? 1 : 0, prec);
      analysis16 = program_of(dev, wavelet_analysis_f16_spirv, make_layout(1, 2, 0, 24, 1));
      analysis32 = program_of(dev, wavelet_analysis_f32_spirv, make_layout(1, 2, 0, 24, 1));
      quantise = program_of(dev, wavelet_quantise_spirv, make_layout(1, 0, 0xE, 44, 2));
      rate_analyze = program_of(dev, wavelet_rate_analyze_spirv, make_layout(0, 0, 0x3, 44, 0));
      rate_scan = program_of(dev, wavelet_rate_scan_spirv, make_layout(0, 0, 0x1, 0, 0));
      rate_resolve = program_of(dev, wavelet_rate_resolve_spirv, make_layout(0, 0, 0x3, 8, 1));
      pack = program_of(dev, wavelet_pack_spirv, make_layout(0, 0, 0x3F, 48, 0));
      bool ok = high_res && (precision != 1 || low_res) && mirror_sampler && border_sampler;
      for (int c = 0; c < 3; ++c) {
        for (int l = 0; l < 5; ++l) {
          ok = ok && band_views[c][l] && low_pass_views[c][l];
        }
      }
      return ok && block_stats && meta && payload && quant && bucket && analysis16 && analysis32 && quantise && rate_analyze && rate_scan && rate_resolve &&
             pack;
    }

    // Every coded band in pass order (level 0 up, Y, Cb, Cr, band 0 only
    // at level 4), with its width and height.
    template<typename F>
    void for_each_band(F &&f) const {
      for (int l = 0; l < 5; ++l) {
        for (int c = 0; c < 3; ++c) {
          if (!has(c, l)) {
            continue;
          }
          const auto w = static_cast<std::uint32_t>(band_width(l)), h = static_cast<std::uint32_t>(band_height(l));
          for (int b = l == 4 ? 0 : 1; b < 4; ++b) {
            f(c, l, b, w, h, bands[c][l][b]);
          }
        }
      }
    }

    Vulkan::Program *analysis_for(int level) const {
      return level_image(level).get_create_info().format == VK_FORMAT_R32_SFLOAT ? analysis32 : analysis16;
    }

    void timed(Vulkan::CommandBuffer &cmd, Vulkan::QueryPoolResultHandle &start, const char *tag) {
      auto end = device->write_timestamp(cmd.get_command_buffer(), compute_stage);
      device->register_time_interval("GPU", std::move(start), std::move(end), tag);
    }

    void clear(Vulkan::CommandBuffer &cmd) {
      frame_index = (frame_index + 1) % 8;
      for (const auto *image : {high_res.get(), low_res.get()}) {
        if (image) {
          cmd.image_layout_barrier(*image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, compute_stage, 0, compute_stage,
                                   VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        }
      }
      cmd.fill_buffer(*payload, 0, 0, 8);
      cmd.fill_buffer(*bucket, 0, 0, bucket->get_create_info().size);
      cmd.fill_buffer(*quant, 0, 0, quant->get_create_info().size);
    }

    void analysis(Vulkan::CommandBuffer &cmd, const std::array<const Vulkan::Image *, 3> &planes) {
      cmd.enable_subgroup_size_control(true, true, 2, 7);
      cmd.set_specialization_constant_mask(1);
      cmd.set_specialization_constant(0, 0);
      auto start = device->write_timestamp(cmd.get_command_buffer(), compute_stage);
      for (int l = 0; l < 5; ++l) {
        cmd.set_program(analysis_for(l));
        for (int c = 0; c < 3; ++c) {
          if (!has(c, l)) {
            continue;
          }
          const bool source = l == 0 || (l == 1 && chroma_mode == 0 && c > 0);
          analysis_push_t push {};
          std::uint32_t input_w, input_h;
          if (source) {
            const auto &info = planes[c]->get_create_info();
            input_w = info.width;
            input_h = info.height;
            cmd.bind_sampled_image(0, *planes[c], mirror_sampler);
            push.covered_width = l == 0 ? aligned_width : aligned_width / 2;
            push.covered_height = l == 0 ? aligned_height : aligned_height / 2;
          } else {
            input_w = static_cast<std::uint32_t>(band_width(l - 1));
            input_h = static_cast<std::uint32_t>(band_height(l - 1));
            cmd.bind_sampled_image(0, *low_pass_views[c][l - 1], mirror_sampler);
            push.covered_width = static_cast<std::int32_t>(input_w);
            push.covered_height = static_cast<std::int32_t>(input_h);
          }
          push.input_width = static_cast<std::int32_t>(input_w);
          push.input_height = static_cast<std::int32_t>(input_h);
          push.inverse_width = 1.0f / static_cast<float>(input_w);
          push.inverse_height = 1.0f / static_cast<float>(input_h);
          char label[128];
          std::snprintf(label, sizeof(label), "DWT level %u, component %u", unsigned(l), unsigned(c));
          cmd.begin_region(label);
          cmd.set_specialization_constant(0, source ? 1 : 0);
          cmd.bind_storage_image(1, *band_views[c][l]);
          cmd.push_constants(&push, 0, sizeof(push));
          cmd.dispatch(ceil_div(static_cast<std::uint32_t>(push.covered_width), 32), ceil_div(static_cast<std::uint32_t>(push.covered_height), 32));
          cmd.end_region();
        }
        cmd.memory_barrier(compute_stage, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute_stage, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
        cmd.set_specialization_constant(0, 0);
      }
      timed(cmd, start, "DWT");
      cmd.set_specialization_constant_mask(0);
    }

    bool quantisation(Vulkan::CommandBuffer &cmd) {
      auto start = device->write_timestamp(cmd.get_command_buffer(), compute_stage);
      cmd.begin_region("DWT quantize");
      cmd.set_program(quantise);
      cmd.set_specialization_constant_mask(0);
      if (!subgroup_size_range_supported(subgroup_caps_of(*device), 3, 7)) {
        Util::log_info("No compatible subgroup size config.");
        cmd.end_region();
        return false;
      }
      cmd.enable_subgroup_size_control(true, true, 3, 7);
      for_each_band([&](int c, int l, int b, std::uint32_t w, std::uint32_t h, const band_record_t &rec) {
        quantise_push_t push {};
        push.width = static_cast<std::int32_t>(w);
        push.height = static_cast<std::int32_t>(h);
        push.blocks8_x = static_cast<std::int32_t>(ceil_div(w, 8));
        push.blocks8_y = static_cast<std::int32_t>(ceil_div(h, 8));
        push.inverse_width = 1.0f / static_cast<float>(w);
        push.inverse_height = 1.0f / static_cast<float>(h);
        push.band = static_cast<float>(b);
        push.inverse_step = static_cast<float>(1.0 / quantiser_step(band_code(precision, c, l, b)));
        push.first8 = static_cast<std::int32_t>(rec.first8);
        push.per_row8 = static_cast<std::int32_t>(rec.per_row8);
        push.weight = distortion_weight(precision, c, l, b);
        cmd.bind_sampled_image(0, *band_views[c][l], border_sampler);
        cmd.bind_storage_range(1, *meta, 0, ~VkDeviceSize {0});
        cmd.bind_storage_range(2, *block_stats, 0, ~VkDeviceSize {0});
        cmd.bind_storage_range(3, *payload, 0, ~VkDeviceSize {0});
        cmd.push_constants(&push, 0, sizeof(push));
        cmd.dispatch(ceil_div(w, 32), ceil_div(h, 32));
      });
      cmd.end_region();
      cmd.memory_barrier(compute_stage, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute_stage, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      timed(cmd, start, "Quant");
      return true;
    }

    bool rate_analysis(Vulkan::CommandBuffer &cmd) {
      auto start = device->write_timestamp(cmd.get_command_buffer(), compute_stage);
      cmd.begin_region("DWT analyze");
      cmd.set_program(rate_analyze);
      if (!subgroup_size_range_supported(subgroup_caps_of(*device), 4, 6)) {
        Util::log_info("No compatible subgroup size config.");
        cmd.end_region();
        return false;
      }
      cmd.enable_subgroup_size_control(true, true, 4, 6);
      const std::uint32_t p = group_span(blocks32);
      for_each_band([&](int, int, int, std::uint32_t w, std::uint32_t h, const band_record_t &rec) {
        const rate_push_t push {w, h, ceil_div(w, 8), ceil_div(h, 8), rec.first8, rec.per_row8, rec.first32, rec.per_row32, blocks32, 16 * p,
                                p ? static_cast<std::uint32_t>(std::countr_zero(p)) : ~0u};
        cmd.bind_storage_range(0, *bucket, 0, ~VkDeviceSize {0});
        cmd.bind_storage_range(1, *block_stats, 0, ~VkDeviceSize {0});
        cmd.push_constants(&push, 0, sizeof(push));
        cmd.dispatch(ceil_div(w, 32), ceil_div(h, 32));
      });
      cmd.memory_barrier(compute_stage, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute_stage, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      cmd.set_program(rate_scan);
      cmd.bind_storage_range(0, *bucket, 0, ~VkDeviceSize {0});
      cmd.dispatch(1, 1);
      cmd.memory_barrier(compute_stage, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute_stage, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      cmd.end_region();
      timed(cmd, start, "Analyze");
      return true;
    }

    bool resolve(Vulkan::CommandBuffer &cmd, std::uint64_t target) {
      cmd.begin_region("DWT resolve");
      auto start = device->write_timestamp(cmd.get_command_buffer(), compute_stage);
      cmd.set_specialization_constant_mask(1);
      const unsigned size = resolve_subgroup_size(subgroup_caps_of(*device));
      if (size == 0) {
        Util::log_info("No compatible subgroup size config.");
        cmd.end_region();
        cmd.set_specialization_constant_mask(0);
        return false;
      }
      const unsigned log2 = static_cast<unsigned>(std::countr_zero(size));
      cmd.set_specialization_constant(0, size);
      cmd.enable_subgroup_size_control(true, true, log2, log2);
      cmd.set_program(rate_resolve);
      const std::uint32_t push[2] = {static_cast<std::uint32_t>((target >= 8 ? target - 8 : target) / 4), group_span(blocks32)};
      cmd.push_constants(push, 0, sizeof(push));
      cmd.bind_storage_range(0, *bucket, 0, ~VkDeviceSize {0});
      cmd.bind_storage_range(1, *quant, 0, ~VkDeviceSize {0});
      cmd.dispatch(2048, 1);
      cmd.memory_barrier(compute_stage, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute_stage, VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      cmd.end_region();
      timed(cmd, start, "Resolve");
      cmd.set_specialization_constant_mask(0);
      return true;
    }

    bool packing(Vulkan::CommandBuffer &cmd, const output_buffers_t &out) {
      cmd.begin_region("DWT block packing");
      auto start = device->write_timestamp(cmd.get_command_buffer(), compute_stage);
      cmd.set_program(pack);
      cmd.bind_storage_range(0, *out.bitstream, out.bitstream_offset, out.bitstream_size);
      cmd.bind_storage_range(1, *out.meta, out.meta_offset, out.meta_size);
      cmd.bind_storage_range(2, *meta, 0, ~VkDeviceSize {0});
      cmd.bind_storage_range(3, *payload, 0, ~VkDeviceSize {0});
      cmd.bind_storage_range(4, *block_stats, 0, ~VkDeviceSize {0});
      cmd.bind_storage_range(5, *quant, 0, ~VkDeviceSize {0});
      if (!subgroup_size_range_supported(subgroup_caps_of(*device), 4, 6)) {
        Util::log_info("No compatible subgroup size config.");
        cmd.end_region();
        return false;
      }
      cmd.enable_subgroup_size_control(true, true, 4, 6);
      for_each_band([&](int c, int l, int b, std::uint32_t w, std::uint32_t h, const band_record_t &rec) {
        const pack_push_t push {static_cast<std::int32_t>(w),
                                static_cast<std::int32_t>(h),
                                static_cast<std::int32_t>(ceil_div(w, 32)),
                                static_cast<std::int32_t>(ceil_div(h, 32)),
                                static_cast<std::int32_t>(ceil_div(w, 8)),
                                static_cast<std::int32_t>(ceil_div(h, 8)),
                                band_code(precision, c, l, b),
                                frame_index,
                                static_cast<std::int32_t>(rec.first32),
                                static_cast<std::int32_t>(rec.per_row32),
                                static_cast<std::int32_t>(rec.first8),
                                static_cast<std::int32_t>(rec.per_row8)};
        cmd.push_constants(&push, 0, sizeof(push));
        cmd.dispatch(ceil_div(ceil_div(w, 32), 2), ceil_div(ceil_div(h, 32), 2));
      });
      cmd.memory_barrier(compute_stage, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute_stage | VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,
                         VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                             VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      timed(cmd, start, "Packing");
      cmd.end_region();
      return true;
    }
  };

  Encoder::Encoder(): impl {std::make_unique<Impl>()} {}

  Encoder::~Encoder() = default;

  bool Encoder::init(Vulkan::Device &device, int width, int height, bool yuv444, int precision) {
    if (!encoder_supported(subgroup_caps_of(device))) {
      return false;
    }
    impl = std::make_unique<Impl>();
    return impl->setup(device, width, height, yuv444, precision);
  }

  bool Encoder::encode_wavelet(Vulkan::CommandBuffer &cmd, const std::array<const Vulkan::Image *, 3> &planes, const output_buffers_t &out) {
    impl->clear(cmd);
    impl->analysis(cmd, planes);
    cmd.memory_barrier(VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, compute_stage,
                       VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    if (!impl->quantisation(cmd) || !impl->rate_analysis(cmd) || !impl->resolve(cmd, out.target) || !impl->packing(cmd, out)) {
      return false;
    }
    cmd.enable_subgroup_size_control(false);
    return true;
  }

  std::uint64_t Encoder::meta_size() const {
    return std::uint64_t {impl->blocks32} * 8;
  }

  picture_shape_t Encoder::shape() const {
    return {static_cast<std::uint32_t>(impl->width), static_cast<std::uint32_t>(impl->height), static_cast<std::uint32_t>(impl->chroma_mode), impl->blocks32};
  }

  const WaveletBuffers &Encoder::buffers() const {
    return *impl;
  }
  const Vulkan::Buffer *Encoder::block_stats() const {
    return impl->block_stats.get();
  }
  const Vulkan::Buffer *Encoder::block_meta() const {
    return impl->meta.get();
  }
  const Vulkan::Buffer *Encoder::payload() const {
    return impl->payload.get();
  }
  const Vulkan::Buffer *Encoder::quant() const {
    return impl->quant.get();
  }
  const Vulkan::Buffer *Encoder::bucket() const {
    return impl->bucket.get();
  }

  Encoder::passes_t Encoder::passes() {
    return {*impl};
  }

  void Encoder::passes_t::clear(Vulkan::CommandBuffer &cmd) {
    impl.clear(cmd);
  }
  void Encoder::passes_t::analysis(Vulkan::CommandBuffer &cmd, const std::array<const Vulkan::Image *, 3> &planes) {
    impl.analysis(cmd, planes);
  }
  bool Encoder::passes_t::quantisation(Vulkan::CommandBuffer &cmd) {
    return impl.quantisation(cmd);
  }
  bool Encoder::passes_t::rate_analysis(Vulkan::CommandBuffer &cmd) {
    return impl.rate_analysis(cmd);
  }
  bool Encoder::passes_t::resolve(Vulkan::CommandBuffer &cmd, std::uint64_t target) {
    return impl.resolve(cmd, target);
  }
  bool Encoder::passes_t::packing(Vulkan::CommandBuffer &cmd, const output_buffers_t &out) {
    return impl.packing(cmd, out);
  }

}  // namespace SableWave

namespace SableWave {

  std::vector<shader_module_t> shader_modules() {
    const auto of = [](const char *name, const auto &code) {
      return shader_module_t {name, code, sizeof(code) / sizeof(code[0])};
    };
    return {of("analysis_f16", wavelet_analysis_f16_spirv), of("analysis_f32", wavelet_analysis_f32_spirv), of("quantise", wavelet_quantise_spirv),
            of("rate_analyze", wavelet_rate_analyze_spirv),  of("rate_scan", wavelet_rate_scan_spirv),        of("rate_resolve", wavelet_rate_resolve_spirv),
            of("pack", wavelet_pack_spirv)};
  }

  memory_range_t invalidate_range(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom, VkDeviceSize memory_size) {
    atom = std::max<VkDeviceSize>(1, atom);
    const VkDeviceSize begin = offset / atom * atom;
    // Rounded up to the atom, but never past the memory object's end (a
    // range may end there unaligned).
    const VkDeviceSize end = std::min(memory_size, (offset + size + atom - 1) / atom * atom);
    return {begin, end > begin ? end - begin : 0};
  }

  const void *map_for_reading(Vulkan::Device &device, const Vulkan::Buffer &buffer) {
    const auto &a = buffer.get_allocation();
    if (!a.host_pointer()) {
      return nullptr;
    }
    const auto &types = device.get_memory_properties().memoryTypes;
    if (!(types[a.memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
      // The memory object's own size: that of the whole allocation it is
      // carved from.
      const Vulkan::DeviceAllocation *root = &a;
      while (root->heap) {
        root = &root->heap->backing;
      }
      const auto r = invalidate_range(a.offset, buffer.get_create_info().size, device.get_gpu_properties().limits.nonCoherentAtomSize, root->offset + root->size);
      VkMappedMemoryRange range {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
      range.memory = a.memory;
      range.offset = r.offset;
      range.size = r.size;
      device.get_device_table().vkInvalidateMappedMemoryRanges(device.get_device(), 1, &range);
    }
    return a.host_pointer();
  }

}  // namespace SableWave
