// Report text of the post-mortem analysis.
#include "wavelet/breadcrumbs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sstream>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  namespace {
    std::mutex report_folder_mutex;
    std::string report_folder;  // guarded by report_folder_mutex
  }  // namespace

  void set_post_mortem_folder(std::string folder) {
    std::lock_guard lk {report_folder_mutex};
    report_folder = std::move(folder);
  }

  std::string post_mortem_folder() {
    std::lock_guard lk {report_folder_mutex};
    return report_folder;
  }

  std::string post_mortem_report_name() {
    char name[256];
    const std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    std::strftime(name, sizeof(name), "vantile-post-mortem-%Y-%m-%d-%H-%M-%S.txt", &utc);
    return name;
  }

  std::FILE *open_post_mortem_report(const std::string &folder, const std::string &name) {
    if (folder.empty()) {
      return nullptr;
    }
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return nullptr;
    }
    std::FILE *file = fdopen(fd, "w");
    if (!file) {
      ::close(fd);
    }
    return file;
  }

  int CheckpointString::print(std::FILE *file) const {
    return std::fprintf(file, "%s\n", text.c_str());
  }

  int CheckpointShader::print(std::FILE *file) const {
    return std::fprintf(file, "Shader (#%016llx)\n", static_cast<unsigned long long>(hash));
  }

  int CheckpointDispatch::print(std::FILE *file) const {
    return std::fprintf(file, "Dispatch (%u, %u, %u)\n", x, y, z);
  }

  bool marker_section_bounds(std::uint32_t top, std::uint32_t &bottom) {
    if ((top == ~0u && bottom == ~0u) || (top == 0 && bottom == 0)) {
      return false;
    }
    if (top != 0 && bottom == ~0u) {
      bottom = 0;
    }
    return true;
  }

  void print_command_buffer(std::FILE *file, const BreadcrumbSlot &slot, std::uint32_t top, std::uint32_t bottom) {
    std::fputs("\n=== Command Buffer ===\n", file);
    bool begun = false;
    bool ended = false;
    if (bottom == 0) {
      std::fputs("=== Crash region BEGIN ===\n", file);
      begun = true;
    }
    for (const auto &entry : slot.checkpoints) {
      if (!ended && entry.stage == checkpoint_stage_top && entry.counter > top) {
        std::fputs("=== Crash region END ===\n", file);
        ended = true;
      }
      if (entry.record) {
        entry.record->print(file);
      }
      if (!begun && entry.stage == checkpoint_stage_bottom && entry.counter == bottom) {
        std::fputs("=== Crash region BEGIN ===\n", file);
        begun = true;
      }
    }
    if (top == ~0u) {
      std::fputs("=== Crash region END ===\n", file);
    }
    std::fputs("====================\n", file);
  }

  const char *fault_kind_text(std::uint32_t kind) {
    static constexpr const char *names[] = {"None", "ReadInvalid", "WriteInvalid", "ExecuteInvalid", "IPUnknown", "IPInvalid", "IPFault"};
    return kind < std::size(names) ? names[kind] : "???";
  }

  void write_fault_reports(std::FILE *file, const newer::DeviceFaultInfoKHR *faults, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto &f = faults[i];
      // The driver's texts are fixed-size arrays: never read past them.
      const std::string desc(f.description, strnlen(f.description, sizeof(f.description)));
      std::fprintf(file, "=== Fault ===\n");
      std::fprintf(file, "  Desc: %s\n", desc.c_str());
      std::fprintf(file, "  groupID: %llu\n", static_cast<unsigned long long>(f.groupID));
      if (f.flags & newer::fault_device_lost) {
        std::fprintf(file, "  Fault caused DEVICE_LOST\n");
      }
      if (f.flags & newer::fault_watchdog_timeout) {
        std::fprintf(file, "  GPU Timeout\n");
      }
      if (f.flags & newer::fault_overflow) {
        std::fprintf(file, "  Fault buffer overflowed\n");
      }
      if (f.flags & newer::fault_vendor) {
        const std::string vendor(f.vendorDescription, strnlen(f.vendorDescription, sizeof(f.vendorDescription)));
        std::fprintf(file, "  Vendor desc: %s\n", vendor.c_str());
        std::fprintf(file, "  Vendor fault code: %llu\n", static_cast<unsigned long long>(f.vendorFaultCode));
        std::fprintf(file, "  Vendor fault data: %llu\n", static_cast<unsigned long long>(f.vendorFaultData));
      }
      auto lines = [&](const char *what, std::uint32_t kind, std::uint64_t address, std::uint64_t precision) {
        std::fprintf(file, "  %s fault: %s\n", what, fault_kind_text(kind));
        std::fprintf(file, "  %s address: #%016llx\n", what, static_cast<unsigned long long>(address));
        std::fprintf(file, "  %s precision: #%016llx\n", what, static_cast<unsigned long long>(precision));
      };
      if (f.flags & newer::fault_memory_address) {
        lines("Memory", f.memoryFaultType, f.memoryFaultAddress, f.memoryFaultAddressPrecision);
      }
      if (f.flags & newer::fault_instruction_address) {
        lines("Instruction ", f.instructionFaultType, f.instructionFaultAddress, f.instructionFaultAddressPrecision);
      }
    }
  }

  std::string format_shader_abort_message(const std::uint8_t *message, std::size_t length) {
    const auto *zero = static_cast<const std::uint8_t *>(std::memchr(message, 0, length));
    if (!zero || zero == message) {
      return {};
    }
    const std::string format(reinterpret_cast<const char *>(message), zero - message);
    std::size_t arg = ((zero - message) + 1 + 3) & ~std::size_t(3);

    auto read = [&](std::size_t size) -> std::uint64_t {
      arg = (arg + size - 1) & ~(size - 1);
      std::uint64_t value = 0;
      if (arg + size <= length) {
        std::memcpy(&value, message + arg, size);
      }
      arg += size;
      return value;
    };

    std::ostringstream out;
    std::size_t pos = 0;
    const std::size_t end = format.size();
    auto at = [&](const char *conversion) {
      const std::size_t n = std::strlen(conversion);
      if (pos + n <= end && format.compare(pos, n, conversion) == 0) {
        pos += n;
        return true;
      }
      return false;
    };
    while (pos < end) {
      if (at("%%")) {
        out << '%';
      }
      if (at("%u")) {
        out << static_cast<std::uint32_t>(read(4));
      }
      if (at("%x")) {
        out << std::hex << static_cast<std::uint32_t>(read(4)) << std::dec;
      }
      if (at("%d")) {
        out << static_cast<std::int32_t>(read(4));
      }
      if (at("%lu")) {
        out << read(8);
      }
      if (at("%lx")) {
        out << std::hex << read(8) << std::dec;
      }
      if (at("%ld")) {
        out << static_cast<std::int64_t>(read(8));
      }
      for (const char *f : {"%f", "%g"}) {
        if (at(f)) {
          const auto bits = static_cast<std::uint32_t>(read(4));
          float value;
          std::memcpy(&value, &bits, sizeof(value));
          out << value;
        }
      }
      if (pos >= end) {
        break;
      }
      out << format[pos++];
    }
    return out.str();
  }

  void write_shader_abort_messages(std::FILE *file, const std::uint8_t *data, std::size_t size) {
    std::size_t offset = 0;
    while (size - offset > 7) {
      std::uint64_t length;
      std::memcpy(&length, data + offset, sizeof(length));
      offset += 8;
      if (length > size - offset) {
        Util::log_error("Invalid message length.");
        return;
      }
      const auto text = format_shader_abort_message(data + offset, length);
      if (text.empty()) {
        std::fprintf(file, "Message does not look like a printf.\n");
      } else {
        std::fprintf(file, "ShaderAbort payload: %s\n", text.c_str());
      }
      offset += (length + 7) & ~std::uint64_t(7);
      if (offset > size) {
        break;
      }
    }
  }

  void write_vendor_binary(std::FILE *file, const std::uint8_t *data, std::size_t size) {
    newer::FaultVendorBinaryHeaderVersionOne header {};
    if (size <= 55) {
      return;
    }
    std::memcpy(&header, data, sizeof(header));
    if (header.headerVersion != 1u || size < header.headerSize || header.headerSize < sizeof(header)) {
      return;
    }
    // A name is the text at its offset, and never read past the dump.
    const auto text_at = [&](std::uint32_t offset) {
      if (offset >= size) {
        return std::string();
      }
      const auto *start = reinterpret_cast<const char *>(data + offset);
      return std::string(start, strnlen(start, size - offset));
    };
    std::fprintf(file, "\n\nVENDOR BINARY DUMP follows newline\n");
    std::fprintf(file, "vendorID: #%x\n", header.vendorID);
    std::fprintf(file, "driverVersion: #%x\n", header.driverVersion);
    std::fprintf(file, "deviceID: #%x\n", header.deviceID);
    std::fprintf(file, "apiVersion: #%x\n", header.apiVersion);
    if (header.applicationNameOffset != 0) {
      std::fprintf(file, "applicationName: %s\n", text_at(header.applicationNameOffset).c_str());
      std::fprintf(file, "applicationVersion: #%x\n", header.applicationVersion);
    }
    if (header.engineNameOffset != 0) {
      std::fprintf(file, "engineName: %s\n", text_at(header.engineNameOffset).c_str());
      std::fprintf(file, "engineVersion: #%x\n", header.engineVersion);
    }
    char uuid[2 * VK_UUID_SIZE + 1] {};
    for (unsigned i = 0; i < VK_UUID_SIZE; ++i) {
      std::snprintf(uuid + 2 * i, 3, "%02x", header.pipelineCacheUUID[i]);
    }
    std::fprintf(file, "pipelineCacheUUID: %s\n", uuid);
    const std::size_t rest = size - header.headerSize;
    if (rest != 0 && std::fwrite(data + header.headerSize, 1, rest, file) != rest) {
      Util::log_error("Failed to write fault file.");
    }
  }

}  // namespace Vulkan
