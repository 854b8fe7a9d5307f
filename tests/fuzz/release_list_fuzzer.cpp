// Fuzzes the update check's release-list walk and the version grammar: any
// body gives either an error or releases whose tags order consistently.
#include "integration/update.h"

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);

  update::release_t stable, pre;
  std::string error;
  if (update::detail::walk_release_list(text, true, stable, pre, error)) {
    fuzz::check(error.empty(), "an accepted list left an error");
    fuzz::check(stable.tag.size() <= size && pre.tag.size() <= size, "a tag longer than the body");
  } else {
    fuzz::check(!error.empty(), "a refused list without a reason");
    fuzz::check(stable.tag.empty() && pre.tag.empty(), "a refused list left releases");
  }

  // The text as two tags: the order is antisymmetric and reflexive.
  const auto half = text.size() / 2;
  const auto a = text.substr(0, half);
  const auto b = text.substr(half);
  const int ab = update::compare_versions(a, b);
  fuzz::check(ab >= -1 && ab <= 1, "comparison out of range");
  fuzz::check(update::compare_versions(b, a) == -ab, "comparison not antisymmetric");
  fuzz::check(update::compare_versions(a, a) == 0, "a version differs from itself");
  update::is_prerelease(text);
  return 0;
}
