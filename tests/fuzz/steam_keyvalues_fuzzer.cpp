// Fuzzes the KeyValues text parser of Steam's library files: any bytes give
// a tree, nesting stays within the bound, and the number readers agree.
#include "platform/linux/catalog/keyvalues.h"

#include <algorithm>

#include "fuzz_support.h"

QM_FUZZ_INIT

namespace {

  int tree_depth(const platf::steam::vdf_node &node) {
    int deepest = 0;
    for (const auto &[key, child] : node.children) {
      fuzz::check(child.children.empty() || child.value.empty(), "an object with a value");
      deepest = std::max(deepest, 1 + tree_depth(child));
    }
    return deepest;
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto root = platf::steam::parse_vdf_text(text);
  fuzz::check(tree_depth(root) <= platf::steam::vdf_max_depth + 1, "nesting beyond the bound");
  if (const auto *first = root.children.empty() ? nullptr : &root.children.front()) {
    fuzz::check(root.child(first->first) == &first->second, "lookup does not find the first pair");
  }
  std::uint32_t small = 0;
  if (platf::steam::parse_u32(text, small)) {
    fuzz::check(platf::steam::parse_u64(text) == small, "the two readers disagree");
  }
  return 0;
}
