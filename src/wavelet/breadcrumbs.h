// What the post-mortem report prints: checkpoint records of recorded work,
// the command-buffer sections between the last finished and the first
// unstarted breadcrumb, the driver's fault records and shader-abort
// messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "wavelet/slab_allocator.h"
#include "wavelet/vulkan_records.h"

namespace Vulkan {

  class CheckpointReportInterface {
  public:
    virtual ~CheckpointReportInterface() = default;
    // One line describing the checkpoint; the result of the write.
    virtual int print(std::FILE *file) const = 0;
  };

  class CheckpointString final: public CheckpointReportInterface {
  public:
    explicit CheckpointString(std::string text):
        text(std::move(text)) {}
    int print(std::FILE *file) const override;

  private:
    std::string text;
  };

  class CheckpointShader final: public CheckpointReportInterface {
  public:
    explicit CheckpointShader(std::uint64_t hash):
        hash(hash) {}
    int print(std::FILE *file) const override;

  private:
    std::uint64_t hash;
  };

  class CheckpointDispatch final: public CheckpointReportInterface {
  public:
    CheckpointDispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z):
        x(x),
        y(y),
        z(z) {}
    int print(std::FILE *file) const override;

  private:
    std::uint32_t x, y, z;
  };

  // Checkpoints live in the tracker's slab (null: the general heap).
  struct CheckpointDeleter {
    Util::SlabAllocator *slab = nullptr;
    void operator()(CheckpointReportInterface *record) const {
      if (!slab) {
        delete record;
        return;
      }
      record->~CheckpointReportInterface();
      slab->free(record);
    }
  };
  using CheckpointPtr = std::unique_ptr<CheckpointReportInterface, CheckpointDeleter>;

  // Blocks of the checkpoint slab; every checkpoint kind fits in one.
  inline constexpr std::size_t checkpoint_block_size = 64;

  template <typename T, typename... Args>
  CheckpointPtr make_checkpoint(Util::SlabAllocator *slab, Args &&...args) {
    static_assert(sizeof(T) <= checkpoint_block_size && alignof(T) <= 64);
    if (!slab) {
      return CheckpointPtr(new T(std::forward<Args>(args)...), CheckpointDeleter {});
    }
    void *block = slab->allocate();
    if (!block) {
      return CheckpointPtr(nullptr, CheckpointDeleter {});
    }
    return CheckpointPtr(new (block) T(std::forward<Args>(args)...), CheckpointDeleter {slab});
  }

  inline constexpr std::uint64_t checkpoint_stage_top = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  inline constexpr std::uint64_t checkpoint_stage_bottom = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;

  struct CheckpointEntry {
    CheckpointPtr record;
    std::uint64_t stage = 0;  // 0 record only, top or bottom of pipe
    std::uint32_t counter = 0;
  };

  // The breadcrumbs of one command buffer.
  struct BreadcrumbSlot {
    std::vector<CheckpointEntry> checkpoints;
    std::uint32_t counter = 0;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  };

  // Where post-mortem reports go: the host's log folder; empty (the
  // default) writes them to standard error.
  void set_post_mortem_folder(std::string folder);
  std::string post_mortem_folder();

  // Opens a new report file in the folder: created exclusively, not
  // following links, mode 0600. Null (and the name stays) when it cannot.
  std::FILE *open_post_mortem_report(const std::string &folder, const std::string &name);

  // "vantile-post-mortem-%Y-%m-%d-%H-%M-%S.txt" of the current UTC time.
  std::string post_mortem_report_name();

  // A slot's two buffer-marker words as the bounds of its report section:
  // false when there is nothing to report (both 0: never started; both all
  // ones: ran to its end). A started slot whose bottom word is still all
  // ones is reported as if nothing had finished (bottom 0).
  bool marker_section_bounds(std::uint32_t top, std::uint32_t &bottom);

  // One command-buffer section of the report, with the crash region
  // between the bottom marker (last finished) and the top marker (last started).
  void print_command_buffer(std::FILE *file, const BreadcrumbSlot &slot, std::uint32_t top, std::uint32_t bottom);

  // "None", "ReadInvalid", ... "IPFault", "???" past 6.
  const char *fault_kind_text(std::uint32_t kind);

  // The driver's fault records as report text.
  void write_fault_reports(std::FILE *file, const newer::DeviceFaultInfoKHR *faults, std::size_t count);

  // One shader-abort message (a format text and its arguments) as text;
  // empty when it does not look like a printf.
  std::string format_shader_abort_message(const std::uint8_t *message, std::size_t length);

  // Walks a buffer of length-prefixed messages and writes each as
  // "ShaderAbort payload: ..."; a length past the end logs
  // "Invalid message length." and ends the walk.
  void write_shader_abort_messages(std::FILE *file, const std::uint8_t *data, std::size_t size);

  // The vendor's binary fault dump behind its version-one header (56 bytes):
  // the header's fields one a line, then the bytes after the header. A dump
  // of 55 bytes or less, of another header version or shorter than its
  // header writes nothing.
  void write_vendor_binary(std::FILE *file, const std::uint8_t *data, std::size_t size);

}  // namespace Vulkan
