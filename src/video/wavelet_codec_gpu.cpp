// The GPU context of the wavelet codec: a Vulkan instance and device on the
// GPU that produced the captured frames, the wavelet encoder, the colour
// conversion and its planes, and the encode of one frame (import or
// upload, conversion, wavelet passes, read-back, packets).
#include "video/wavelet_codec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "foundation/log_file.h"
#include "foundation/logging.h"
#include "wavelet/command_buffer.h"
#include "wavelet/conversion_shader.h"
#include "wavelet/device.h"
#include "wavelet/encoder/packetiser.h"
#include "wavelet/encoder/precision.h"
#include "wavelet/encoder/wavelet_encoder.h"
#include "wavelet/fence.h"
#include "wavelet/gpu_context.h"
#include "wavelet/image.h"
#include "wavelet/shader_resource_layout.h"

namespace sablewave::linux_gpu {

  namespace {
    // Instances and devices are made one at a time in the process.
    std::mutex setup_mutex;

    // A hung GPU must fail the frame, not reach the teardown watchdog.
    constexpr std::uint64_t fence_wait_ns = 2'000'000'000;
    // What a device left behind at teardown gets at the process's end.
    constexpr std::uint64_t exit_wait_ns = 10'000'000'000;
    constexpr int producer_wait_ms = 1000;
    constexpr std::uint64_t invalid_modifier = 0x00FFFFFFFFFFFFFFull;

    constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
      return std::uint32_t(a) | std::uint32_t(b) << 8 | std::uint32_t(c) << 16 | std::uint32_t(d) << 24;
    }

    VkFormat format_of(std::uint32_t code) {
      switch (code) {
        case fourcc('A', 'R', '2', '4'):
        case fourcc('X', 'R', '2', '4'):
          return VK_FORMAT_B8G8R8A8_UNORM;
        case fourcc('A', 'B', '2', '4'):
        case fourcc('X', 'B', '2', '4'):
          return VK_FORMAT_R8G8B8A8_UNORM;
        case fourcc('A', 'R', '3', '0'):
        case fourcc('X', 'R', '3', '0'):
          return VK_FORMAT_A2R10G10B10_UNORM_PACK32;
        case fourcc('A', 'B', '3', '0'):
        case fourcc('X', 'B', '3', '0'):
          return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        case fourcc('A', 'B', '4', '8'):
        case fourcc('X', 'B', '4', '8'):
          return VK_FORMAT_R16G16B16A16_UNORM;
        case fourcc('A', 'B', '4', 'H'):
        case fourcc('X', 'B', '4', 'H'):
          return VK_FORMAT_R16G16B16A16_SFLOAT;
        default:
          return VK_FORMAT_UNDEFINED;
      }
    }

    // The conversion program's bindings: the frame, cursor and gamma
    // textures, the three planes and the constant block.
    Vulkan::ShaderResourceLayout conversion_layout() {
      Vulkan::ShaderResourceLayout l;
      std::memset(&l, 0, sizeof(l));
      auto &s = l.sets[0];
      s.combined_image_sampler_mask = 0x31;
      s.storage_image_mask = 0x0E;
      s.uniform_buffer_mask = 0x40;
      s.float_view_mask = 0x3F;
      for (int b = 0; b < 7; ++b) {
        s.array_size[b] = 1;
      }
      // Gamma table present, input mode and HDR output.
      l.spec_constant_mask = 0x7;
      return l;
    }

    struct frame_constants_t {
      float rows[12];
      std::int32_t capture[4];
      std::int32_t cursor[4];
      std::int32_t output[4];
      std::int32_t modes[3];
      std::int32_t reserved;
    };
    static_assert(sizeof(frame_constants_t) == 112);

    // Device numbers of a node the way the kernel packs them.
    std::uint64_t major_of(std::uint64_t rdev) {
      return ((rdev >> 32) & 0xFFFFF000u) | ((rdev >> 8) & 0xFFFu);
    }
    std::uint64_t minor_of(std::uint64_t rdev) {
      return ((rdev >> 12) & 0xFFFFFF00u) | (rdev & 0xFFu);
    }
  }  // namespace

  namespace {
    // A device whose GPU had not finished its work at teardown, kept until
    // it has: checked whenever a context is made, and once more (bounded)
    // when the process ends. What a GPU that never finishes keeps is left.
    struct left_behind_t {
      std::unique_ptr<Vulkan::Device> device;
      Vulkan::GpuContextHandle context;
    };

    void release_device(std::unique_ptr<Vulkan::Device> &device, Vulkan::GpuContextHandle &context) {
      device.reset();
      if (context) {
        context->destroy();
      }
    }

    class left_behind_list_t {
    public:
      ~left_behind_list_t() {
        // A driver that runs on the CPU must be done before the process
        // ends; a GPU gets the same grace. The log may be gone by now:
        // nothing is written.
        release_finished(exit_wait_ns, false);
        std::lock_guard lk {lock};
        for (auto &e : entries) {
          (void) e.device.release();
          (void) e.context.release();
        }
      }

      void add(left_behind_t entry) {
        std::lock_guard lk {lock};
        entries.push_back(std::move(entry));
      }

      bool empty() {
        std::lock_guard lk {lock};
        return entries.empty();
      }

      // Releases every device whose GPU is done within `timeout`.
      void release_finished(std::uint64_t timeout, bool log = true) {
        std::lock_guard lk {lock};
        for (auto it = entries.begin(); it != entries.end();) {
          if (!it->device->wait_for_submitted(timeout)) {
            ++it;
            continue;
          }
          it->device->wait_idle();
          release_device(it->device, it->context);
          if (log) {
            QM_LOG(info) << "SableWave: the Vulkan device left behind finished its work and is released";
          }
          it = entries.erase(it);
        }
      }

    private:
      std::mutex lock;
      std::vector<left_behind_t> entries;  // guarded by lock
    };

    // Made when the first device is left behind, so after the Vulkan
    // driver and layers were loaded: at exit it goes before them.
    std::atomic<left_behind_list_t *> left_behind_made {nullptr};

    left_behind_list_t &left_behind() {
      static left_behind_list_t list;
      left_behind_made = &list;
      return list;
    }

    void release_left_behind() {
      if (left_behind_list_t *list = left_behind_made.load()) {
        list->release_finished(0);
      }
    }
  }  // namespace

  bool finish_left_behind(std::chrono::nanoseconds limit) {
    left_behind_list_t *list = left_behind_made.load();
    if (!list) {
      return true;
    }
    list->release_finished(static_cast<std::uint64_t>(limit.count()));
    return list->empty();
  }

  struct core_t::impl_t {
    Vulkan::GpuContextHandle context;
    std::unique_ptr<Vulkan::Device> device;
    std::unique_ptr<SableWave::Encoder> encoder;
    int width = 0;
    int height = 0;
    bool yuv444 = false;
    bool ten_bit = false;
    bool hdr = false;
    std::array<float, 12> colour {};
    std::string render_node;
    std::uint64_t render_major = 0, render_minor = 0;
    Vulkan::Program *conversion = nullptr;
    std::array<Vulkan::ImageHandle, 3> planes;
    Vulkan::BufferHandle meta_device, bits_device, meta_host, bits_host;
    bool device_live = false;

    impl_t() = default;
    impl_t(const impl_t &) = delete;

    ~impl_t() {
      bool abandon = false;
      if (device_live && device) {
        // Bounded: a GPU that hangs without being reported lost must not
        // hold this (and every other session's) teardown.
        abandon = !device->wait_for_submitted(fence_wait_ns);
        if (!abandon) {
          device->wait_idle();
        }
      }
      bits_host = {};
      meta_host = {};
      bits_device = {};
      meta_device = {};
      planes[2] = {};
      planes[1] = {};
      planes[0] = {};
      render_node.clear();
      encoder.reset();
      if (abandon) {
        // The GPU may still use every object of the device: it all stays
        // until the GPU is done.
        QM_LOG(warning) << "SableWave: the GPU did not finish its work within " << fence_wait_ns / 1'000'000
                        << " ms; its Vulkan device is released once it has";
        left_behind().add({std::move(device), std::move(context)});
        return;
      }
      release_device(device, context);
    }

    bool setup(const encoder_config_t &config, std::string &error);
    bool choose_device(const std::vector<VkPhysicalDevice> &gpus, std::string &error);
    bool ensure_buffer(Vulkan::BufferHandle &slot, VkDeviceSize size, Vulkan::BufferDomain domain);
    Vulkan::ImageHandle upload(std::uint32_t w, std::uint32_t h, VkFormat format, const void *data, std::uint32_t row_pitch);
    Vulkan::ImageHandle import(const egl::surface_descriptor_t &sd, VkFormat format, std::string &error);
    bool encode(const frame_t &frame, std::uint64_t size, std::uint64_t limit, std::vector<std::uint8_t> &bytes, std::vector<packet_t> &packets,
                std::string &error, std::vector<std::uint32_t> *block_words);
  };

  bool core_t::impl_t::choose_device(const std::vector<VkPhysicalDevice> &gpus, std::string &error) {
    const auto &t = context->instance_table();
    const std::vector<const char *> required {"VK_EXT_queue_family_foreign"};
    const std::uint64_t want_major = render_major, want_minor = render_minor;
    for (VkPhysicalDevice gpu : gpus) {
      VkPhysicalDeviceProperties props {};
      t.vkGetPhysicalDeviceProperties(gpu, &props);
      if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        continue;
      }
      if (!render_node.empty()) {
        // DRM numbers come only from a device that offers them.
        std::uint32_t count = 0;
        t.vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr);
        std::vector<VkExtensionProperties> extensions(count);
        t.vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, extensions.data());
        bool drm = false;
        for (const auto &e : extensions) {
          drm = drm || std::strcmp(e.extensionName, VK_EXT_PHYSICAL_DEVICE_DRM_EXTENSION_NAME) == 0;
        }
        if (!drm) {
          continue;
        }
        VkPhysicalDeviceDrmPropertiesEXT node = Vulkan::typed_struct<VkPhysicalDeviceDrmPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRM_PROPERTIES_EXT);
        VkPhysicalDeviceProperties2 props2 = Vulkan::typed_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        props2.pNext = &node;
        t.vkGetPhysicalDeviceProperties2(gpu, &props2);
        const bool render = node.hasRender && std::uint64_t(node.renderMajor) == want_major && std::uint64_t(node.renderMinor) == want_minor;
        const bool primary = node.hasPrimary && std::uint64_t(node.primaryMajor) == want_major && std::uint64_t(node.primaryMinor) == want_minor;
        if (!render && !primary) {
          continue;
        }
      }
      if (context->open_device(gpu, required)) {
        return true;
      }
    }
    error = "no compatible Vulkan GPU for capture device";
    return false;
  }

  bool core_t::impl_t::setup(const encoder_config_t &config, std::string &error) {
    width = config.width;
    height = config.height;
    yuv444 = config.yuv444;
    ten_bit = config.ten_bit;
    hdr = config.hdr;
    colour = config.colour;
    render_node = config.render_node;
    if (width <= 0 || height <= 0 || (!yuv444 && (width % 2 != 0 || height % 2 != 0))) {
      error = "invalid output dimensions";
      return false;
    }
    if (auto why = SableWave::layout_refusal(width, height, yuv444); !why.empty()) {
      error = std::move(why);
      return false;
    }

    // The node is checked before any Vulkan driver is loaded: without it no
    // device can match, and the loader would load and unload every driver
    // on the machine for nothing.
    if (!render_node.empty()) {
      struct stat st {};
      if (stat(render_node.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
        error = "capture render device is not a DRM node: " + render_node;
        return false;
      }
      render_major = major_of(st.st_rdev);
      render_minor = minor_of(st.st_rdev);
    }

    std::lock_guard lk {setup_mutex};
    // A lost device's post-mortem report goes beside the host's own logs.
    if (logging::session_logs_ready.load()) {
      Vulkan::set_post_mortem_folder(logging::session_log_directory.string());
    }
    if (!Vulkan::GpuContext::open_loader()) {
      error = "Vulkan loader unavailable";
      return false;
    }
    context = Util::make_handle<Vulkan::GpuContext>();
    VkApplicationInfo app = Vulkan::typed_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "Kestrabel SableWave";
    app.apiVersion = VK_API_VERSION_1_3;
    context->set_app_identity(&app);
    if (!context->open_instance()) {
      error = "Vulkan instance creation failed";
      return false;
    }
    const auto &t = context->instance_table();
    std::uint32_t count = 0;
    if (t.vkEnumeratePhysicalDevices(context->get_instance(), &count, nullptr) != VK_SUCCESS || count == 0) {
      error = "no Vulkan devices";
      return false;
    }
    std::vector<VkPhysicalDevice> gpus(count);
    const VkResult listed = t.vkEnumeratePhysicalDevices(context->get_instance(), &count, gpus.data());
    if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) {
      error.clear();
      return false;
    }
    gpus.resize(count);
    if (!choose_device(gpus, error)) {
      return false;
    }

    device = std::make_unique<Vulkan::Device>();
    if (!device->init_from_context(context.get(), {false, true})) {
      device.reset();
      error = "GPU does not support the SableWave encoder";
      return false;
    }
    device_live = true;
    encoder = std::make_unique<SableWave::Encoder>();
    if (!encoder->init(*device, width, height, yuv444, SableWave::precision())) {
      error = "GPU does not support the SableWave encoder";
      return false;
    }
    const auto layout = conversion_layout();
    conversion = device->get_program(conversion_shader.data(), conversion_shader.size() * 4, &layout);
    if (!conversion) {
      error = "conversion shader creation failed";
      return false;
    }
    for (int c = 0; c < 3; ++c) {
      Vulkan::ImageCreateInfo info;
      info.width = static_cast<std::uint32_t>(c == 0 || yuv444 ? width : width >> 1);
      info.height = static_cast<std::uint32_t>(c == 0 || yuv444 ? height : height >> 1);
      info.format = VK_FORMAT_R16_UNORM;
      info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
      info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
      info.layout_type = Vulkan::ImageLayoutType::General;
      planes[c] = {};
      planes[c] = device->create_image(info);
      if (!planes[c]) {
        error = "plane allocation failed";
        return false;
      }
    }
    return true;
  }

  bool core_t::impl_t::ensure_buffer(Vulkan::BufferHandle &slot, VkDeviceSize size, Vulkan::BufferDomain domain) {
    if (slot && slot->get_create_info().size >= size) {
      return true;
    }
    Vulkan::BufferCreateInfo info;
    info.domain = domain;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    auto fresh = device->create_buffer(info);
    if (!fresh) {
      return false;
    }
    slot = std::move(fresh);
    return true;
  }

  Vulkan::ImageHandle core_t::impl_t::upload(std::uint32_t w, std::uint32_t h, VkFormat format, const void *data, std::uint32_t row_pitch) {
    Vulkan::ImageCreateInfo info;
    info.width = w;
    info.height = h;
    info.format = format;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
    const std::uint32_t texel = format == VK_FORMAT_R16G16B16A16_UNORM ? 8 : 4;
    const Vulkan::ImageInitialData initial {data, row_pitch / texel, 0};
    return device->create_image(info, &initial);
  }

  Vulkan::ImageHandle core_t::impl_t::import(const egl::surface_descriptor_t &sd, VkFormat format, std::string &error) {
    const auto &f = device->get_device_features();
    std::vector<VkDrmFormatModifierPropertiesEXT> modifiers;
    if (f.supports_drm_modifiers) {
      VkDrmFormatModifierPropertiesListEXT list = Vulkan::typed_struct<VkDrmFormatModifierPropertiesListEXT>(VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT);
      VkFormatProperties3 props = Vulkan::typed_struct<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
      props.pNext = &list;
      device->get_format_properties(format, props);
      modifiers.resize(list.drmFormatModifierCount);
      list.pDrmFormatModifierProperties = modifiers.data();
      device->get_format_properties(format, props);
      modifiers.resize(list.drmFormatModifierCount);
    }
    std::uint32_t plane_count = 0;
    for (const auto &m : modifiers) {
      if (m.drmFormatModifier == sd.modifier && m.drmFormatModifierPlaneCount >= 1 && m.drmFormatModifierPlaneCount <= 4) {
        plane_count = m.drmFormatModifierPlaneCount;
      }
    }
    if (plane_count == 0) {
      error = "GPU cannot import capture modifier";
      return {};
    }
    struct stat first {};
    if (fstat(sd.fds[0], &first) != 0) {
      error = "no valid capture image";
      return {};
    }
    std::array<VkSubresourceLayout, 4> layouts {};
    for (std::uint32_t i = 0; i < plane_count; ++i) {
      struct stat st {};
      if (sd.fds[i] < 0 || fstat(sd.fds[i], &st) != 0 || st.st_ino != first.st_ino || st.st_dev != first.st_dev) {
        error = "DMA-BUF planes must share one allocation";
        return {};
      }
      layouts[i] = {sd.offsets[i], 0, sd.pitches[i], 0, 0};
    }
    const int fd = fcntl(sd.fds[0], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      error = "duplicating DMA-BUF failed";
      return {};
    }
    VkImageDrmFormatModifierExplicitCreateInfoEXT explicit_info = Vulkan::typed_struct<VkImageDrmFormatModifierExplicitCreateInfoEXT>(VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT);
    explicit_info.drmFormatModifier = sd.modifier;
    explicit_info.drmFormatModifierPlaneCount = plane_count;
    explicit_info.pPlaneLayouts = layouts.data();
    Vulkan::ImageCreateInfo info;
    info.domain = Vulkan::ImageDomain::Physical;
    info.width = static_cast<std::uint32_t>(sd.width);
    info.height = static_cast<std::uint32_t>(sd.height);
    info.format = format;
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Sampled in the general layout its hand-over from the foreign queue
    // family leaves it in.
    info.layout_type = Vulkan::ImageLayoutType::General;
    info.misc = Vulkan::IMAGE_MISC_EXTERNAL_MEMORY_BIT;
    info.pnext = &explicit_info;
    info.external.handle = fd;
    info.external.memory_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
    auto image = device->create_image(info);
    if (!image) {
      close(fd);
      error = "Vulkan DMA-BUF import failed";
    }
    return image;
  }

  bool core_t::impl_t::encode(const frame_t &frame, std::uint64_t size, std::uint64_t limit, std::vector<std::uint8_t> &bytes, std::vector<packet_t> &packets,
                              std::string &error, std::vector<std::uint32_t> *block_words) {
    device->next_frame_context();

    Vulkan::ImageHandle input;
    VkFormat input_format = VK_FORMAT_B8G8R8A8_UNORM;
    const egl::surface_descriptor_t *sd = frame.dmabuf;
    if (sd) {
      if (sd->fds[0] >= 0) {
        pollfd p {sd->fds[0], POLLIN, 0};
        int r;
        do {
          r = poll(&p, 1, producer_wait_ms);
        } while (r < 0 && errno == EINTR);
        if (r <= 0 || !(p.revents & POLLIN)) {
          error = "capture DMA-BUF producer fence did not signal";
          return false;
        }
      }
      input_format = format_of(sd->fourcc);
      if (input_format == VK_FORMAT_UNDEFINED || sd->modifier == invalid_modifier || sd->fds[0] < 0) {
        error = "capture format or explicit DMA-BUF modifier unsupported";
        return false;
      }
      // Each plane must lie inside its buffer before the driver reads it.
      for (int i = 0; i < 4; ++i) {
        if (sd->fds[i] < 0) {
          continue;
        }
        const off_t end = lseek(sd->fds[i], 0, SEEK_END);
        const std::uint64_t need = std::uint64_t {sd->offsets[i]} + std::uint64_t {sd->pitches[i]} * std::uint64_t(std::max(sd->height, 0));
        if (end < 0 || need > std::uint64_t(end)) {
          error = "capture DMA-BUF plane exceeds its buffer";
          return false;
        }
      }
      input = import(*sd, input_format, error);
      if (!input) {
        return false;
      }
    } else {
      input = upload(static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height), VK_FORMAT_B8G8R8A8_UNORM, frame.pixels,
                     static_cast<std::uint32_t>(frame.row_pitch));
      if (!input) {
        error = "no valid capture image";
        return false;
      }
    }

    static const std::uint8_t no_cursor[4] {};
    const bool has_cursor = frame.cursor && frame.cursor_buffer_width > 0 && frame.cursor_buffer_height > 0;
    auto cursor = has_cursor ? upload(static_cast<std::uint32_t>(frame.cursor_buffer_width), static_cast<std::uint32_t>(frame.cursor_buffer_height),
                                      VK_FORMAT_B8G8R8A8_UNORM, frame.cursor, static_cast<std::uint32_t>(4 * frame.cursor_buffer_width))
                             : upload(1, 1, VK_FORMAT_B8G8R8A8_UNORM, no_cursor, 4);
    std::vector<std::uint16_t> ramp;
    const bool has_gamma = frame.gamma && !frame.gamma->empty();
    if (has_gamma) {
      for (const auto &e : *frame.gamma) {
        ramp.insert(ramp.end(), {e.red, e.green, e.blue, 0xFFFF});
      }
    } else {
      ramp = {0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    }
    const auto entries = static_cast<std::uint32_t>(ramp.size() / 4);
    auto gamma = upload(entries, 1, VK_FORMAT_R16G16B16A16_UNORM, ramp.data(), 8 * entries);
    if (!cursor || !gamma) {
      error = "cursor or gamma LUT upload failed";
      return false;
    }

    const VkDeviceSize meta_size = encoder->meta_size(), payload_size = meta_size + size;
    if (!ensure_buffer(meta_device, meta_size, Vulkan::BufferDomain::Device) || !ensure_buffer(bits_device, payload_size, Vulkan::BufferDomain::Device) ||
        !ensure_buffer(meta_host, meta_size, Vulkan::BufferDomain::CachedHost) || !ensure_buffer(bits_host, payload_size, Vulkan::BufferDomain::CachedHost)) {
      error = "bitstream allocation failed";
      return false;
    }

    auto cmd = device->acquire_command_buffer(Vulkan::QUEUE_INDEX_COMPUTE);
    if (!cmd) {
      error = "wavelet encode failed";
      return false;
    }
    constexpr VkPipelineStageFlags2 compute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    if (sd) {
      cmd->acquire_external_image(*input);
    }
    for (const auto &plane : planes) {
      cmd->image_layout_barrier(*plane, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, compute, 0, compute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
    }
    cmd->set_program(conversion);
    const VkSampler sampler = device->get_stock_sampler(1);  // linear, clamped
    cmd->bind_sampled_image(0, *input, sampler);
    for (unsigned c = 0; c < 3; ++c) {
      cmd->bind_storage_image(1 + c, *planes[c]);
    }
    cmd->bind_sampled_image(4, *cursor, sampler);
    cmd->bind_sampled_image(5, *gamma, sampler);
    auto *block = static_cast<frame_constants_t *>(cmd->reserve_uniform_block());
    if (!block) {
      error = "wavelet encode failed";
      return false;
    }
    frame_constants_t k {};
    std::memcpy(k.rows, colour.data(), sizeof(k.rows));
    k.capture[0] = frame.offset_x;
    k.capture[1] = frame.offset_y;
    k.capture[2] = frame.width;
    k.capture[3] = frame.height;
    if (has_cursor) {
      k.cursor[0] = (frame.cursor_x - frame.offset_x) * width / frame.width;
      k.cursor[1] = (frame.cursor_y - frame.offset_y) * height / frame.height;
      k.cursor[2] = frame.cursor_width * width / frame.width;
      k.cursor[3] = frame.cursor_height * height / frame.height;
    }
    k.output[0] = width;
    k.output[1] = height;
    k.output[2] = yuv444 ? 0 : 1;
    k.output[3] = frame.flip ? 1 : 0;
    k.modes[0] = has_gamma ? 1 : 0;
    const bool eight_bit = input_format == VK_FORMAT_B8G8R8A8_UNORM || input_format == VK_FORMAT_R8G8B8A8_UNORM;
    k.modes[1] = input_format == VK_FORMAT_R16G16B16A16_SFLOAT ? 1 + (hdr ? 1 : 0) : (hdr && eight_bit ? 3 : 0);
    k.modes[2] = hdr ? 1 : 0;
    std::memcpy(block, &k, offsetof(frame_constants_t, reserved));
    // The modes pick the program's variant too (mostly one per session).
    cmd->set_specialization_constant_mask(0x7);
    for (unsigned i = 0; i < 3; ++i) {
      cmd->set_specialization_constant(i, static_cast<std::uint32_t>(k.modes[i]));
    }
    cmd->dispatch(static_cast<std::uint32_t>((width + 15) / 16), static_cast<std::uint32_t>((height + 15) / 16));
    cmd->set_specialization_constant_mask(0);
    cmd->memory_barrier(compute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, compute, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT);

    const SableWave::output_buffers_t out {meta_device.get(), 0, meta_device->get_create_info().size, bits_device.get(), 0,
                                           bits_device->get_create_info().size, size};
    if (!encoder->encode_wavelet(*cmd, {planes[0].get(), planes[1].get(), planes[2].get()}, out)) {
      // Dropping an unsubmitted command buffer abandons it.
      cmd.reset();
      error = "wavelet encode failed";
      return false;
    }
    if (sd) {
      cmd->release_external_image(*input);
    }
    cmd->copy_whole_buffer(*meta_host, *meta_device);
    cmd->copy_whole_buffer(*bits_host, *bits_device);
    cmd->memory_barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);

    Vulkan::Fence fence;
    device->submit(cmd, &fence);
    if (!fence || !fence->wait_timeout(fence_wait_ns)) {
      error = "GPU encode wait failed";
      return false;
    }

    const auto *meta = static_cast<const std::uint32_t *>(SableWave::map_for_reading(*device, *meta_host));
    const auto *bits = static_cast<const std::uint32_t *>(SableWave::map_for_reading(*device, *bits_host));
    if (!meta || !bits) {
      error = "packetization failed";
      return false;
    }
    const std::span<const std::uint32_t> meta_words(meta, meta_host->get_create_info().size / 4);
    const std::span<const std::uint32_t> bit_words(bits, bits_host->get_create_info().size / 4);
    const auto shape = encoder->shape();
    std::vector<SableWave::stream_packet_t> produced(SableWave::count_packets(meta_words, shape.block_count, limit));
    bytes.resize(bits_host->get_create_info().size + 8);
    const auto n = SableWave::build_packets(shape, produced, limit, bytes, meta_words, bit_words, block_words);
    if (n == 0 || n > produced.size()) {
      error = "packetization failed";
      return false;
    }
    packets.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      packets.push_back({produced[i].offset, produced[i].size});
    }
    return true;
  }

  core_t::core_t(std::unique_ptr<impl_t> impl): impl_ {std::move(impl)} {}

  core_t::~core_t() = default;

  std::uint64_t frame_size_for(const frame_t &frame, std::uint64_t budget, std::string &error) {
    const std::uint64_t size = std::min<std::uint64_t>(budget, 0xFFFFFFFFu) & ~std::uint64_t {3};
    if (size == 0 || frame.width < 1 || frame.height < 1) {
      error = "invalid frame dimensions or budget";
      return 0;
    }
    if (!frame.dmabuf) {
      // A memory frame is uploaded with a row length of pitch / 4 pixels: a
      // pitch that is not a whole number of pixels would shear the picture.
      if (!frame.pixels || frame.row_pitch < 4 * frame.width || frame.row_pitch % 4 != 0) {
        error = "no valid capture image";
        return 0;
      }
    }
    return size;
  }

  std::unique_ptr<core_t> core_t::create(const encoder_config_t &config, std::string &error) {
    release_left_behind();
    auto impl = std::make_unique<impl_t>();
    if (!impl->setup(config, error)) {
      return nullptr;
    }
    return std::unique_ptr<core_t>(new core_t(std::move(impl)));
  }

  bool core_t::encode_frame(const frame_t &frame, std::uint64_t budget, std::uint64_t packet_limit, std::vector<std::uint8_t> &bytes,
                            std::vector<packet_t> &packets, std::string &error, std::vector<std::uint32_t> *block_words) {
    const std::uint64_t size = frame_size_for(frame, budget, error);
    if (size == 0) {
      return false;
    }
    return impl_->encode(frame, size, packet_limit, bytes, packets, error, block_words);
  }

}  // namespace sablewave::linux_gpu
