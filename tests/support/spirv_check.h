// A small reader of SPIR-V modules for the tests of embedded shaders: the
// header, capabilities, entry point, local size and descriptor bindings.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <cstring>
#include <string>
#include <vector>

namespace spirv_check {

  struct module_t {
    bool well_formed = false;  // every instruction's length fits the module
    std::set<std::uint32_t> capabilities;
    std::uint32_t execution_model = ~0u;
    std::string entry_point;
    std::array<std::uint32_t, 3> local_size {};
    std::set<std::uint32_t> bindings;
  };

  inline module_t read(const std::vector<std::uint32_t> &words) {
    constexpr std::uint32_t op_entry_point = 15, op_execution_mode = 16, op_capability = 17, op_decorate = 71;
    constexpr std::uint32_t mode_local_size = 17, decoration_binding = 33;

    module_t m;
    if (words.size() < 5 || words[0] != 0x07230203u) {
      return m;
    }
    std::size_t i = 5;
    while (i < words.size()) {
      const std::uint32_t count = words[i] >> 16;
      const std::uint32_t opcode = words[i] & 0xFFFF;
      if (count == 0 || i + count > words.size()) {
        return m;
      }
      // One past the end for a one-word instruction (OpFunctionEnd) at the end.
      const std::uint32_t *op = words.data() + i + 1;
      if (opcode == op_capability && count >= 2) {
        m.capabilities.insert(op[0]);
      } else if (opcode == op_entry_point && count >= 4) {
        m.execution_model = op[0];
        const auto *text = reinterpret_cast<const char *>(&op[2]);
        m.entry_point.assign(text, strnlen(text, (count - 3) * 4));
      } else if (opcode == op_execution_mode && count >= 6 && op[1] == mode_local_size) {
        m.local_size = {op[2], op[3], op[4]};
      } else if (opcode == op_decorate && count >= 4 && op[1] == decoration_binding) {
        m.bindings.insert(op[2]);
      }
      i += count;
    }
    m.well_formed = true;
    return m;
  }

}  // namespace spirv_check
