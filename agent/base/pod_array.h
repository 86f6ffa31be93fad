// A growing array of plain values (trivially copyable) in one malloc'd
// block.
//
// It grows with realloc(), and for large blocks the allocator moves the
// pages instead of copying the bytes, so an array of tens of megabytes that
// grows a little at a time is neither copied nor touched twice, as a
// std::vector's would be at each doubling. New elements from grow() are left
// unwritten for the caller to fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace lumora {

template <typename T>
class PodArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodArray() = default;
  PodArray(const PodArray& other) { append(other.data_, other.size_); }
  PodArray(PodArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodArray& operator=(PodArray other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~PodArray() { std::free(data_); }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

  // Adds `count` unwritten elements at the end; returns the first's index.
  size_t grow(size_t count) {
    const size_t first = size_;
    if (count > capacity_ - size_) reserve_for(size_ + count);
    size_ += count;
    return first;
  }
  void append(const T* values, size_t count) {
    if (count == 0) return;
    const size_t first = grow(count);
    std::memcpy(data_ + first, values, count * sizeof(T));
  }

 private:
  void reserve_for(size_t needed) {
    size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace lumora
