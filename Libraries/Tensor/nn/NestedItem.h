#pragma once
// A tree of values under text keys and list positions: the shape of a module's parameters
// ("model" → "layers" → [3] → "self_attn" → "q_proj" → "weight"). Flat maps of dotted names
// turn into trees with `unflattened` and back with `flattened`; a list position is written as
// its decimal index ("model.layers.3.self_attn.q_proj.weight").
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tensor::nn {

template <typename T> class NestedItem {
public:
  enum class Kind { none, value, list, dictionary };

  NestedItem() = default;
  NestedItem(T value) : kind_(Kind::value), value_(std::move(value)) {} // NOLINT
  static NestedItem list(std::vector<NestedItem> items) {
    NestedItem n;
    n.kind_ = Kind::list;
    n.list_ = std::move(items);
    return n;
  }
  static NestedItem dictionary(std::map<std::string, NestedItem> items = {}) {
    NestedItem n;
    n.kind_ = Kind::dictionary;
    n.dict_ = std::move(items);
    return n;
  }

  Kind kind() const { return kind_; }
  const T& value() const { return value_; }
  const std::vector<NestedItem>& items() const { return list_; }
  std::vector<NestedItem>& items() { return list_; }
  const std::map<std::string, NestedItem>& entries() const { return dict_; }
  std::map<std::string, NestedItem>& entries() { return dict_; }

private:
  Kind kind_ = Kind::none;
  T value_{};
  std::vector<NestedItem> list_;
  std::map<std::string, NestedItem> dict_;
};

/// Every leaf value with its dotted path, in ascending key order (list items by position).
template <typename T>
std::vector<std::pair<std::string, T>> flattened(const NestedItem<T>& tree,
                                                 const std::string& prefix = "") {
  std::vector<std::pair<std::string, T>> out;
  auto join = [&](const std::string& k) { return prefix.empty() ? k : prefix + "." + k; };
  switch (tree.kind()) {
  case NestedItem<T>::Kind::none: break;
  case NestedItem<T>::Kind::value: out.emplace_back(prefix, tree.value()); break;
  case NestedItem<T>::Kind::list:
    for (size_t i = 0; i < tree.items().size(); ++i) {
      auto sub = flattened(tree.items()[i], join(std::to_string(i)));
      out.insert(out.end(), sub.begin(), sub.end());
    }
    break;
  case NestedItem<T>::Kind::dictionary:
    for (const auto& [k, v] : tree.entries()) {
      auto sub = flattened(v, join(k));
      out.insert(out.end(), sub.begin(), sub.end());
    }
    break;
  }
  return out;
}

/// The tree of a flat map of dotted names. Path components are always dictionary keys here
/// (a module resolves "3" against a list itself), so the result is unambiguous.
template <typename T>
NestedItem<T> unflattened(const std::vector<std::pair<std::string, T>>& flat) {
  NestedItem<T> root = NestedItem<T>::dictionary();
  for (const auto& [path, value] : flat) {
    NestedItem<T>* node = &root;
    size_t start = 0;
    for (;;) {
      size_t dot = path.find('.', start);
      std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (dot == std::string::npos) {
        node->entries()[key] = NestedItem<T>(value);
        break;
      }
      NestedItem<T>& next = node->entries()[key];
      if (next.kind() != NestedItem<T>::Kind::dictionary) next = NestedItem<T>::dictionary();
      node = &next;
      start = dot + 1;
    }
  }
  return root;
}

template <typename T>
NestedItem<T> unflattened(const std::map<std::string, T>& flat) {
  return unflattened(std::vector<std::pair<std::string, T>>(flat.begin(), flat.end()));
}

} // namespace tensor::nn
