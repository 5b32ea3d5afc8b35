#include "engine/image/png/optimiser/huffman_lengths.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qm::pngopt {

namespace {

// One item of a package-merge list: a leaf (symbol >= 0) or a package of two items.
struct Node {
  uint64_t weight;
  int symbol;  // -1 for a package
  int first, second;
};

// The working lists, kept by each thread: the coder asks for thousands of codes a block.
struct PackageLists {
  std::vector<int> used, leaves, list, next, stack;
  std::vector<Node> nodes;
};

}  // namespace

void limited_code_lengths(std::span<const uint32_t> counts, int max_bits,
                          std::span<uint8_t> lengths) {
  std::fill(lengths.begin(), lengths.end(), uint8_t(0));
  thread_local PackageLists lists;
  auto& [used, leaves, list, next, stack, nodes] = lists;
  used.clear();
  for (size_t i = 0; i < counts.size(); ++i)
    if (counts[i]) used.push_back(int(i));
  if (used.empty()) return;
  if (used.size() == 1) {
    lengths[size_t(used[0])] = 1;
    return;
  }
  std::stable_sort(used.begin(), used.end(),
                   [&](int a, int b) { return counts[size_t(a)] < counts[size_t(b)]; });
  nodes.clear();
  nodes.reserve(used.size() * size_t(max_bits) * 2);
  leaves.clear();
  for (int s : used) {
    leaves.push_back(int(nodes.size()));
    nodes.push_back(Node{counts[size_t(s)], s, -1, -1});
  }
  // The list of the deepest level is the leaves; each shallower one merges the leaves with the
  // pairs of the list below it.
  list = leaves;
  for (int level = 1; level < max_bits; ++level) {
    next.clear();
    size_t li = 0, pi = 0;
    const size_t pairs = list.size() / 2;
    while (li < leaves.size() || pi < pairs) {
      const uint64_t pw =
          pi < pairs ? nodes[size_t(list[2 * pi])].weight + nodes[size_t(list[2 * pi + 1])].weight
                     : UINT64_MAX;
      if (li < leaves.size() && nodes[size_t(leaves[li])].weight <= pw) {
        next.push_back(leaves[li++]);
      } else {
        next.push_back(int(nodes.size()));
        nodes.push_back(Node{pw, -1, list[2 * pi], list[2 * pi + 1]});
        ++pi;
      }
    }
    list.swap(next);
  }
  // Each leaf's length is how often it appears among the first 2n - 2 items.
  stack.assign(list.begin(), list.begin() + std::ptrdiff_t(2 * used.size() - 2));
  while (!stack.empty()) {
    const Node& n = nodes[size_t(stack.back())];
    stack.pop_back();
    if (n.symbol >= 0) {
      ++lengths[size_t(n.symbol)];
    } else {
      stack.push_back(n.first);
      stack.push_back(n.second);
    }
  }
}

}  // namespace qm::pngopt
