// Small JSON helpers of the console's application and configuration
// handlers: typed coercion of string members, the adapter pair rule, the
// lossless-scaling profile clean-up, uuid lookup in the application list and
// file times for cache-busting image versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace confighttp {

  // A string member that parses as a base-10 int (leading blanks and a sign
  // allowed, trailing text ignored) becomes that int; otherwise nothing
  // changes. Sets `changed` on a conversion.
  void coerce_int_field(nlohmann::json &value, const std::string &name, bool &changed);

  // A string member "true"/"1" or "false"/"0" (exact) becomes the boolean.
  void coerce_bool_field(nlohmann::json &value, const std::string &name, bool &changed);

  // "adapter_pnp_id" survives only as a non-empty string beside a non-empty
  // string "adapter_name".
  void normalize_adapter_fields(nlohmann::json &value);

  // Cleans one lossless-scaling profile object; true when a member really
  // changed (a case rule that finds the case already right is no change).
  bool normalize_lossless_scaling_fields(nlohmann::json &value);

  // Position of the first object of `apps` whose string "uuid" equals
  // `uuid`; empty for an empty uuid or when `apps` is not an array.
  std::optional<std::size_t> find_app_index_by_uuid(const nlohmann::json &apps, const std::string &uuid);

  // Last write time of the file in file-clock nanoseconds; 0 when unknown.
  std::int64_t file_last_write_time(const std::string &path);

}  // namespace confighttp
