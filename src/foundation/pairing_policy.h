// Validation of the paired-client state document (the primary state file's
// JSON form). Pure functions of a document: the state-file layer checks every
// primary snapshot with them, and the paired-client store uses the same rules,
// so they live below both.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace nvhttp::pairing_policy {

  // 36 characters, "-" at 8, 13, 18 and 23, a hexadecimal digit (either
  // case) everywhere else.
  bool is_uuid_text(std::string_view text);

  // A JSON boolean, an integer equal to 0 or 1, or exactly "true", "false",
  // "0" or "1".
  bool is_bool_like(const nlohmann::json &value);

  // Accepts null, a signed integer, an unsigned integer within the signed
  // 64-bit range, or a decimal text (optional "-", no leading zero, within
  // range), which is replaced in place by its integer. False for all else.
  bool normalize_last_seen(nlohmann::json &value);

  // True when the document is a complete, well-typed paired-client state.
  // Normalises in place while it checks: integer 0/1 switches become
  // booleans, a text "last_seen" becomes an integer, and the empty string
  // standing for an empty array or object is replaced by one.
  bool is_valid_state(nlohmann::json &doc);

}  // namespace nvhttp::pairing_policy
