// A growable byte queue: appended at the end, consumed from the front, with
// room handed out uninitialised so that large payloads are written once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kv::ca {

class ByteQueue {
 public:
  // n more bytes at the end, uninitialised; they are part of the queue now.
  std::uint8_t* append(std::size_t n) {
    if (end_ + n > capacity_) grow(n);
    std::uint8_t* p = buf_.get() + end_;
    end_ += n;
    return p;
  }
  void append(const void* data, std::size_t n) {
    if (n) std::memcpy(append(n), data, n);
  }
  // Takes back the last n bytes appended.
  void truncate(std::size_t n) { end_ -= std::min(n, end_ - begin_); }
  void consume(std::size_t n) {
    begin_ += std::min(n, end_ - begin_);
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  const std::uint8_t* data() const { return buf_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

 private:
  void grow(std::size_t n) {
    const std::size_t used = end_ - begin_;
    if (used + n <= capacity_ && begin_ >= used) {
      std::memcpy(buf_.get(), buf_.get() + begin_, used);  // regions do not overlap
    } else {
      const std::size_t capacity = std::max({capacity_ * 2, used + n, std::size_t{4096}});
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
      if (used) std::memcpy(bigger.get(), buf_.get() + begin_, used);
      buf_ = std::move(bigger);
      capacity_ = capacity;
    }
    begin_ = 0;
    end_ = used;
  }

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace kv::ca
