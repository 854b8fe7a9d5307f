// Fuzzes the query-string decoding of the HTTP layer and the case-insensitive
// name comparison that the parameter and header maps use.
#include "http/server.h"

#include "fuzz_support.h"

#include <algorithm>

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace hs = http::server;
  const auto text = fuzz::text_of(data, size);

  fuzz::check(hs::percent_decode(text).size() <= text.size(), "percent_decode grew the text");

  const auto query = hs::parse_query(text);
  fuzz::check(query.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1,
              "more parameters than parts");
  for (const auto &[name, value] : query) {
    fuzz::check(!name.empty(), "empty parameter name");
    fuzz::check(name.find_first_of("&=") == std::string::npos, "parameter name holds '&' or '='");
    fuzz::check(hs::ci_equal(name, name), "name differs from itself");
  }

  // The ordering and the equality agree on the two halves of the input.
  const auto a = text.substr(0, size / 2);
  const auto b = text.substr(size / 2);
  const hs::ci_less_t less;
  fuzz::check(hs::ci_equal(a, b) == (!less(a, b) && !less(b, a)), "ci_equal and ci_less_t disagree");
  fuzz::check(!(less(a, b) && less(b, a)), "ci_less_t is not a strict order");
  return 0;
}
