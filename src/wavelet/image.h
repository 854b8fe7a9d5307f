// Images of the device layer: a VkImage with its memory (sub-allocated or
// dedicated, or imported from a descriptor), its default views and its
// first layout or contents. The last release hands everything to the
// device for deferred destruction.
#pragma once

#include <cstdint>
#include <vector>

#include "wavelet/image_plan.h"
#include "wavelet/image_upload_layout.h"
#include "wavelet/image_views.h"
#include "wavelet/intrusive_ptr.h"
#include "wavelet/memory_allocator.h"

namespace Vulkan {

  class Device;
  class Buffer;

  enum class ImageLayoutType : std::uint32_t { Optimal = 0, General = 1 };

  struct ImageCreateInfo {
    ImageDomain domain = ImageDomain::Physical;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 1;
    std::uint32_t levels = 1;  // 0 = the full chain
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkImageType type = VK_IMAGE_TYPE_2D;
    std::uint32_t layers = 1;
    VkImageUsageFlags usage = 0;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkImageCreateFlags flags = 0;
    std::uint32_t misc = 0;  // ImageMiscFlagBits
    VkImageLayout initial_layout = VK_IMAGE_LAYOUT_GENERAL;
    VkComponentMapping swizzle {};
    // Memory the caller binds the image to instead of an allocation of its
    // own: one per plane of a two- or three-plane format, else one.
    const DeviceAllocation *const *memory_aliases = nullptr;
    std::uint32_t num_memory_aliases = 0;
    const void *pnext = nullptr;
    ExternalHandle external;
    ImageLayoutType layout_type = ImageLayoutType::Optimal;
  };

  // Contents of a new image: a buffer with the copy regions, or host bytes.
  struct InitialImageBuffer {
    Util::IntrusivePtr<Buffer> buffer;
    const void *host = nullptr;
    VkDeviceSize host_size = 0;
    std::vector<VkBufferImageCopy> regions;
  };

  struct ImageDeleter {
    void operator()(class Image *image);
  };

  class Image: public Util::IntrusivePtrEnabled<Image, ImageDeleter> {
  public:
    Image(Device *device, VkImage image, const DeviceAllocation &allocation, const ImageCreateInfo &info, const ImageViewSet &views,
          std::uint64_t cookie);

    VkImage get_image() const {
      return image;
    }
    const ImageCreateInfo &get_create_info() const {
      return info;
    }
    const DeviceAllocation &get_allocation() const {
      return allocation;
    }
    const ImageViewSet &get_views() const {
      return views;
    }
    // The default view (null without default views).
    VkImageView get_view() const {
      return views.default_view;
    }
    std::uint64_t get_cookie() const {
      return cookie;
    }
    Device *get_device() const {
      return device;
    }

  private:
    friend struct ImageDeleter;
    std::uint64_t cookie;
    Device *device;
    VkImage image;
    DeviceAllocation allocation;
    ImageCreateInfo info;
    ImageViewSet views;
  };

  using ImageHandle = Util::IntrusivePtr<Image>;

  struct ImageViewDeleter {
    void operator()(class ImageView *view);
  };

  // A view of Device::create_image_view: its VkImageViews and the create
  // info with the format resolved. It keeps its image alive.
  class ImageView: public Util::IntrusivePtrEnabled<ImageView, ImageViewDeleter> {
  public:
    ImageView(Device *device, ImageHandle image, const ImageViewCreateInfo &info, const ImageViewSet &views, std::uint64_t cookie):
        cookie(cookie),
        device(device),
        image(std::move(image)),
        info(info),
        views(views) {}

    VkImageView get_view() const {
      return views.default_view;
    }
    const ImageViewSet &get_views() const {
      return views;
    }
    const ImageViewCreateInfo &get_create_info() const {
      return info;
    }
    const Image &get_image() const {
      return *image;
    }
    std::uint64_t get_cookie() const {
      return cookie;
    }

  private:
    friend struct ImageViewDeleter;
    std::uint64_t cookie;
    Device *device;
    ImageHandle image;
    ImageViewCreateInfo info;
    ImageViewSet views;
  };

  using ImageViewHandle = Util::IntrusivePtr<ImageView>;

  struct SamplerDeleter {
    void operator()(class Sampler *sampler);
  };

  // A sampler of Device::create_sampler; its last release defers the
  // VkSampler's destruction to the current frame context.
  class Sampler: public Util::IntrusivePtrEnabled<Sampler, SamplerDeleter> {
  public:
    Sampler(Device *device, VkSampler sampler, const SamplerCreateInfo &info, std::uint64_t cookie):
        cookie(cookie),
        device(device),
        sampler(sampler),
        info(info) {}

    VkSampler get_sampler() const {
      return sampler;
    }
    const SamplerCreateInfo &get_create_info() const {
      return info;
    }
    std::uint64_t get_cookie() const {
      return cookie;
    }

  private:
    friend struct SamplerDeleter;
    std::uint64_t cookie;
    Device *device;
    VkSampler sampler;
    SamplerCreateInfo info;
  };

  using SamplerHandle = Util::IntrusivePtr<Sampler>;

}  // namespace Vulkan
