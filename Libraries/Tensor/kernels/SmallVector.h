#pragma once
// A list that keeps up to N elements in the object itself and moves to the heap beyond: for the
// per-operation bookkeeping of kernels (axes, strides, the matrices of a product), so that a
// small operation's set-up, which a decoding step runs hundreds of times, allocates nothing.
#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace tensor::kernels {

template <typename T, size_t N> class SmallVector {
public:
  static constexpr size_t kInline = N;
  SmallVector() = default;
  explicit SmallVector(size_t n, const T& value = T()) { resize(n, value); }
  explicit SmallVector(const std::vector<T>& v) { assign(v.data(), v.size()); }
  SmallVector(const T* v, size_t n) { assign(v, n); }
  SmallVector(const SmallVector& o) { assign(o.data(), o.size()); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }
  T& back() { return p_[n_ - 1]; }
  const T& back() const { return p_[n_ - 1]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

  /// Growing fills with `value`; shrinking keeps the storage (elements past the size stay as
  /// they are until overwritten).
  void resize(size_t n, const T& value = T()) {
    reserve(n);
    for (size_t i = n_; i < n; ++i) p_[i] = value;
    n_ = n;
  }
  void push_back(T v) {
    reserve(n_ + 1);
    p_[n_++] = std::move(v);
  }
  void assign(const T* v, size_t n) {
    reserve(n);
    std::copy(v, v + n, p_);
    n_ = n;
  }

private:
  void reserve(size_t n) {
    if (n <= N || n <= heap_.size()) return;
    std::vector<T> grown(std::max(n, 2 * std::max(heap_.size(), N)));
    std::move(p_, p_ + n_, grown.begin());
    heap_ = std::move(grown);
    p_ = heap_.data();
  }

  T inline_[N];
  std::vector<T> heap_;
  T* p_ = inline_;
  size_t n_ = 0;
};

} // namespace tensor::kernels
