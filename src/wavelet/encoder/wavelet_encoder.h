// The wavelet encoder on the device: the coefficient images and their
// views, the block layout of a picture, the buffers the coding passes share,
// their programs, and the recording of one picture's passes (analysis,
// quantisation, rate analysis and resolve within a byte target, block
// packing) into a compute command buffer.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <cstdint>
#include <memory>
#include <vector>

#include "wavelet/buffer.h"
#include "wavelet/image.h"
#include "wavelet/encoder/packetiser.h"

namespace Vulkan {
  class Device;
  class CommandBuffer;
  class Program;
}  // namespace Vulkan

namespace SableWave {

  // Quantiser code of a positive step: 131 minus the biased exponent in the
  // high 5 bits, the 3 leading mantissa bits below; and its step.
  std::uint32_t quantiser_code(float step);
  double quantiser_step(std::uint32_t code);

  // A band's shift (exponent table plus level, one less for chroma at
  // level 0), its quantiser code, and its squared distortion weight.
  int band_shift(int precision, int component, int level, int band);
  std::uint32_t band_code(int precision, int component, int level, int band);
  float distortion_weight(int precision, int component, int level, int band);

  struct band_record_t {
    std::uint32_t first8 = 0;
    std::uint32_t per_row8 = 0;
    std::uint32_t first32 = 0;
    std::uint32_t per_row32 = 0;
    std::uint32_t count32 = 0;
  };

  struct block_descriptor_t {
    std::uint32_t first8;
    std::uint32_t per_row8;
    std::uint32_t width8;  // 1 to 4
    std::uint32_t height8;
  };

  // Entries per rate counter: the smallest power of two not below
  // ceil(blocks / 16); 0 without blocks.
  std::uint32_t group_span(std::uint32_t blocks32);

  // 32x32 coefficient blocks of a picture, all components and levels (the
  // count the encoder's layout makes for that size).
  std::uint64_t block_count(int width, int height, bool yuv444);
  // The rate entries carry a block's index in 16 bits and the picture
  // header each dimension less one in 14: the largest layout the wire holds.
  inline constexpr std::uint64_t max_block_count = 65536;
  inline constexpr int max_dimension = 16384;
  // Empty when the encoder can code a picture of this size, else why not.
  std::string layout_refusal(int width, int height, bool yuv444);

  // What the encoder needs to know of a device's subgroups.
  struct subgroup_caps_t {
    bool size_control = false;  // subgroupSizeControl
    bool full_subgroups = false;  // computeFullSubgroups
    bool required_in_compute = false;  // compute shaders accept a required size
    std::uint32_t min_size = 0;
    std::uint32_t max_size = 0;
    std::uint32_t operations = 0;  // supported subgroup operations
    bool int16 = false;  // 16-bit integers in shaders
    bool storage8 = false;  // 8-bit storage buffer access
  };
  subgroup_caps_t subgroup_caps_of(const Vulkan::Device &device);

  // Can compute shaders run with full subgroups of a size within
  // [2^min_log2, 2^max_log2]? (Both 0: no request, true.)
  bool subgroup_size_range_supported(const subgroup_caps_t &caps, unsigned min_log2, unsigned max_log2);

  // The resolve pass's subgroup size (16, 64 or 32), 0 when none fits.
  unsigned resolve_subgroup_size(const subgroup_caps_t &caps);

  // The encoder's capability check: every subgroup operation it needs
  // (logged when some are missing), 16-bit integers, 8-bit storage and a
  // subgroup size of 16, else 32 or 64.
  bool encoder_supported(const subgroup_caps_t &caps);

  class WaveletBuffers {
  public:
    virtual ~WaveletBuffers();

    // Sizes and creates the coefficient images, samplers and views, then
    // lets allocate() lay out the blocks and create the buffers.
    void init(Vulkan::Device *device, int width, int height, int chroma_mode, int precision);

    // The band layout records and block descriptors.
    virtual void allocate();

    int band_width(int level) const {
      return std::max(1, (aligned_width / 2) >> level);
    }
    int band_height(int level) const {
      return std::max(1, (aligned_height / 2) >> level);
    }
    bool has(int component, int level) const {
      return level > 0 || component == 0 || chroma_mode == 1;
    }
    // The image that holds a level (precision 1 keeps levels 2 to 4 apart).
    const Vulkan::Image &level_image(int level) const;

    Vulkan::Device *device = nullptr;
    Vulkan::ImageHandle low_res;
    Vulkan::ImageHandle high_res;
    VkSampler mirror_sampler = VK_NULL_HANDLE;
    VkSampler border_sampler = VK_NULL_HANDLE;
    std::array<std::array<Vulkan::ImageViewHandle, 5>, 3> band_views;
    std::array<std::array<Vulkan::ImageViewHandle, 5>, 3> low_pass_views;
    std::array<std::array<std::array<band_record_t, 4>, 5>, 3> bands {};
    std::vector<block_descriptor_t> blocks;
    std::uint32_t blocks8 = 0;
    std::uint32_t blocks32 = 0;
    int width = 0;
    int height = 0;
    int aligned_width = 0;
    int aligned_height = 0;
    bool use_texel_buffers = false;
    int chroma_mode = 0;
    int precision = 1;

  protected:
    void release_samplers();
  };

  // Where the packing pass writes: the per-block meta entries and the
  // bitstream, and the picture's byte target.
  struct output_buffers_t {
    const Vulkan::Buffer *meta = nullptr;
    VkDeviceSize meta_offset = 0;
    VkDeviceSize meta_size = 0;
    const Vulkan::Buffer *bitstream = nullptr;
    VkDeviceSize bitstream_offset = 0;
    VkDeviceSize bitstream_size = 0;
    std::uint64_t target = 0;
  };

  class Encoder {
  public:
    struct Impl;

    Encoder();
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // The device's capability check, then the set-up; false when the
    // device cannot run the encoder or something cannot be created.
    bool init(Vulkan::Device &device, int width, int height, bool yuv444, int precision);

    // Records one picture's passes on the three planes (Y, Cb, Cr);
    // false when a pass has no usable subgroup size.
    bool encode_wavelet(Vulkan::CommandBuffer &cmd, const std::array<const Vulkan::Image *, 3> &planes, const output_buffers_t &out);

    // Bytes of the per-picture meta entries: 8 per 32x32 block.
    std::uint64_t meta_size() const;
    picture_shape_t shape() const;
    const WaveletBuffers &buffers() const;
    // The shared buffers, for tests that read a pass's output.
    const Vulkan::Buffer *block_stats() const;
    const Vulkan::Buffer *block_meta() const;
    const Vulkan::Buffer *payload() const;
    const Vulkan::Buffer *quant() const;
    const Vulkan::Buffer *bucket() const;

    // The passes one by one (encode_wavelet runs them in order).
    struct passes_t {
      Impl &impl;
      void clear(Vulkan::CommandBuffer &cmd);
      void analysis(Vulkan::CommandBuffer &cmd, const std::array<const Vulkan::Image *, 3> &planes);
      bool quantisation(Vulkan::CommandBuffer &cmd);
      bool rate_analysis(Vulkan::CommandBuffer &cmd);
      bool resolve(Vulkan::CommandBuffer &cmd, std::uint64_t target);
      bool packing(Vulkan::CommandBuffer &cmd, const output_buffers_t &out);
    };
    passes_t passes();

  private:
    std::unique_ptr<Impl> impl;
  };

}  // namespace SableWave

namespace SableWave {

  // The SPIR-V of the encoder's passes, by name.
  struct shader_module_t {
    const char *name;
    const std::uint32_t *words;
    std::size_t count;
  };
  std::vector<shader_module_t> shader_modules();

  // The host address of a host-visible buffer, made current for reading
  // (invalidated, widened to the non-coherent atom, when the memory is not
  // coherent); null when the buffer is not mapped.
  // The range to invalidate for `size` bytes at `offset` of a memory object
  // of `memory_size` bytes: widened to the non-coherent atom, held within
  // the object.
  struct memory_range_t {
    VkDeviceSize offset;
    VkDeviceSize size;
  };
  memory_range_t invalidate_range(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom, VkDeviceSize memory_size);
  const void *map_for_reading(Vulkan::Device &device, const Vulkan::Buffer &buffer);

}  // namespace SableWave
