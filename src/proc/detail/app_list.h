// Reading the application list file and giving its entries their ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc/proc.h"

namespace proc {

  // CRC-32 of the parts joined, with the index's decimal text after them
  // when `append_index`; as a non-negative decimal id.
  std::string hash_parts_to_id(const std::vector<std::string> &parts, std::int64_t index, bool append_index);

  // The canonical frame-generation provider of a name.
  std::string canonical_frame_generation_provider(std::string_view name);

}  // namespace proc

namespace proc::detail {

  struct app_list_t {
    std::vector<ctx_t> apps;
    environment_t env;
    std::int32_t terminate_id = 0;
    std::optional<std::int32_t> input_only_id;  // set when the entry was added
  };

  // The list at `path`: the file's entries, then the built-in entries.
  app_list_t parse_app_list(const std::string &path, bool input_only_mode);

  // Numeric value of an id text; 0 when empty or not a number.
  std::int32_t id_number(const std::string &id);

}  // namespace proc::detail
