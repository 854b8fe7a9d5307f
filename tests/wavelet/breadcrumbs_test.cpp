// Post-mortem report text: command-buffer sections, fault records and
// shader-abort messages, printed into memory.
#include "wavelet/breadcrumbs.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

  using namespace Vulkan;

  // Everything a print function writes into a FILE.
  template<typename F>
  std::string printed(F &&print) {
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *file = open_memstream(&buffer, &size);
    print(file);
    std::fclose(file);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }

  // Breadcrumb 1, "barrier", breadcrumb 2, "copy-buffer", breadcrumb 3.
  BreadcrumbSlot three_breadcrumbs() {
    BreadcrumbSlot slot;
    auto crumb = [&](std::uint32_t counter) {
      slot.checkpoints.push_back({nullptr, checkpoint_stage_top, counter});
      slot.checkpoints.push_back({nullptr, checkpoint_stage_bottom, counter});
    };
    crumb(1);
    slot.checkpoints.push_back({Vulkan::make_checkpoint<Vulkan::CheckpointString>(nullptr, "barrier"), 0, 0});
    crumb(2);
    slot.checkpoints.push_back({Vulkan::make_checkpoint<Vulkan::CheckpointString>(nullptr, "copy-buffer"), 0, 0});
    crumb(3);
    return slot;
  }

  TEST(wavelet_breadcrumbs, command_buffer_sections) {
    const auto slot = three_breadcrumbs();
    struct {
      std::uint32_t top, bottom;
      const char *text;
    } cases[] = {
      {2, 1,
       "\n=== Command Buffer ===\n=== Crash region BEGIN ===\nbarrier\ncopy-buffer\n=== Crash region END ===\n====================\n"},
      {3, 2, "\n=== Command Buffer ===\nbarrier\n=== Crash region BEGIN ===\ncopy-buffer\n====================\n"},
      {3, 0, "\n=== Command Buffer ===\n=== Crash region BEGIN ===\nbarrier\ncopy-buffer\n====================\n"},
      {~0u, 3, "\n=== Command Buffer ===\nbarrier\ncopy-buffer\n=== Crash region BEGIN ===\n=== Crash region END ===\n====================\n"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(printed([&](std::FILE *f) { print_command_buffer(f, slot, c.top, c.bottom); }), c.text) << c.top << "/" << c.bottom;
    }
  }

  // Buffer-marker mode reads two words per slot: which slots get a section,
  // and with what bounds.
  TEST(wavelet_breadcrumbs, marker_words_give_section_bounds) {
    struct {
      std::uint32_t top, bottom;
      bool reported;
      std::uint32_t bottom_used;
    } cases[] = {
      {0, 0, false, 0},  // never started
      {~0u, ~0u, false, 0},  // ran to its end
      {3, ~0u, true, 0},  // started, nothing finished: the region opens at once
      {3, 2, true, 2},
      {0, ~0u, true, ~0u},  // only a started slot has its bottom word replaced
      {~0u, 3, true, 3},
    };
    for (const auto &c : cases) {
      std::uint32_t bottom = c.bottom;
      EXPECT_EQ(marker_section_bounds(c.top, bottom), c.reported) << c.top << "/" << c.bottom;
      if (c.reported) {
        EXPECT_EQ(bottom, c.bottom_used) << c.top << "/" << c.bottom;
      }
    }
    // 3 and all ones: the section of breadcrumbs 1 to 3 with the region open from its start.
    std::uint32_t bottom = ~0u;
    ASSERT_TRUE(marker_section_bounds(3, bottom));
    EXPECT_EQ(printed([&](std::FILE *f) { print_command_buffer(f, three_breadcrumbs(), 3, bottom); }),
              "\n=== Command Buffer ===\n=== Crash region BEGIN ===\nbarrier\ncopy-buffer\n====================\n");
  }

  TEST(wavelet_breadcrumbs, checkpoint_records) {
    EXPECT_EQ(printed([](std::FILE *f) { CheckpointDispatch(16, 8, 1).print(f); }), "Dispatch (16, 8, 1)\n");
    EXPECT_EQ(printed([](std::FILE *f) { CheckpointShader(0xabcull).print(f); }), "Shader (#0000000000000abc)\n");
    EXPECT_EQ(printed([](std::FILE *f) { CheckpointString("mipgen").print(f); }), "mipgen\n");
  }

  newer::DeviceFaultInfoKHR fault(std::uint32_t flags) {
    newer::DeviceFaultInfoKHR f {};
    f.flags = flags;
    std::strcpy(f.description, "page fault");
    f.groupID = 7;
    return f;
  }

  TEST(wavelet_breadcrumbs, fault_records) {
    auto memory = fault(newer::fault_device_lost | newer::fault_memory_address);
    memory.memoryFaultType = 2;
    memory.memoryFaultAddress = 0x1000;
    EXPECT_EQ(printed([&](std::FILE *f) { write_fault_reports(f, &memory, 1); }),
              "=== Fault ===\n  Desc: page fault\n  groupID: 7\n  Fault caused DEVICE_LOST\n"
              "  Memory fault: WriteInvalid\n  Memory address: #0000000000001000\n  Memory precision: #0000000000000000\n");

    auto instruction = fault(newer::fault_instruction_address);
    instruction.instructionFaultType = 6;
    const auto text = printed([&](std::FILE *f) { write_fault_reports(f, &instruction, 1); });
    EXPECT_NE(text.find("\n  Instruction  fault: IPFault\n"), std::string::npos) << text;

    EXPECT_STREQ(fault_kind_text(7), "???");
    EXPECT_EQ(printed([&](std::FILE *f) { write_fault_reports(f, nullptr, 0); }), "");

    // A description that fills its whole array is not read past.
    auto full = fault(0);
    std::memset(full.description, 'x', sizeof(full.description));
    EXPECT_EQ(printed([&](std::FILE *f) { write_fault_reports(f, &full, 1); }).find("  Desc: " + std::string(VK_MAX_DESCRIPTION_SIZE, 'x') + "\n"), 14u);
  }

  // One length-prefixed message: format text, zero, padding, arguments.
  void add_message(std::vector<std::uint8_t> &out, const std::string &format, const std::vector<std::uint8_t> &args, std::size_t length_override = 0) {
    std::vector<std::uint8_t> body(format.begin(), format.end());
    body.push_back(0);
    while (body.size() % 4) {
      body.push_back(0);
    }
    body.insert(body.end(), args.begin(), args.end());
    std::uint64_t length = length_override ? length_override : body.size();
    const auto *l = reinterpret_cast<const std::uint8_t *>(&length);
    out.insert(out.end(), l, l + 8);
    out.insert(out.end(), body.begin(), body.end());
    while (out.size() % 8) {
      out.push_back(0);
    }
  }

  std::vector<std::uint8_t> u32(std::uint32_t v) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(&v);
    return {p, p + 4};
  }

  TEST(wavelet_breadcrumbs, shader_abort_messages) {
    std::vector<std::uint8_t> data;
    add_message(data, "%u%%", u32(42));
    add_message(data, "id=%lx", {});  // its 8-byte argument lies past the end
    add_message(data, "x=%x d=%d", [] {
      auto a = u32(255);
      auto b = u32(std::uint32_t(-3));
      a.insert(a.end(), b.begin(), b.end());
      return a;
    }());
    add_message(data, "", {1, 2, 3, 4});
    EXPECT_EQ(printed([&](std::FILE *f) { write_shader_abort_messages(f, data.data(), data.size()); }),
              "ShaderAbort payload: 42%%\nShaderAbort payload: id=0\nShaderAbort payload: x=ff d=-3\nMessage does not look like a printf.\n");

    std::vector<std::uint8_t> bad;
    add_message(bad, "%u", u32(1), 4096);
    testing::internal::CaptureStderr();
    EXPECT_EQ(printed([&](std::FILE *f) { write_shader_abort_messages(f, bad.data(), bad.size()); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Invalid message length.\n");
  }

}  // namespace
