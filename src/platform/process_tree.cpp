#include <algorithm>
#include <vector>

#include "platform/recorders.h"

namespace talven {

namespace {
// Deeper chains of one executable are not worth the reads, and a loop in the links ends here.
constexpr int kMaxDepth = 64;
}  // namespace

std::uint32_t process_tree_root(
    std::uint32_t pid, const std::function<std::optional<ProcessFacts>(std::uint32_t)>& facts_of) {
  if (pid == 0 || !facts_of) return pid;
  const auto own = facts_of(pid);
  if (!own || own->executable.empty()) return pid;
  std::uint32_t root = pid;
  std::optional<ProcessFacts> here = own;
  std::vector<std::uint32_t> seen{pid};
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const std::uint32_t parent = here->parent;
    if (parent == 0 || std::find(seen.begin(), seen.end(), parent) != seen.end()) break;
    seen.push_back(parent);
    auto up = facts_of(parent);
    if (!up || up->executable != own->executable) break;
    root = parent;
    here = std::move(up);
  }
  return root;
}

}  // namespace talven
