/*
 * Manages a resizable byte block that is mapped directly from the kernel, or taken from the heap
 * under AddressSanitizer. Growth goes through resize(), which both assign() overloads and copying
 * rely on, and blocks are given back in release(). Size and capacity are separate, so a buffer
 * reused for pictures of similar size keeps its block.
 */
#include "src/capture_recording/encoder/frame_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace brisko::capture_recording {
namespace {

// Under AddressSanitizer the blocks come from the checked heap instead, so that a write past a
// frame's end is caught there as it is for any other memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPages = false;
#else
constexpr bool kPages = true;
#endif

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. The check keeps the addition
// from wrapping round to a tiny size.
std::size_t page_rounded(std::size_t size) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  return (size + page - 1) / page * page;
}

}  // namespace

FrameBuffer::FrameBuffer(const FrameBuffer& other) {
  if (other.size_ > 0) assign(other.data_, other.data_ + other.size_);
}

FrameBuffer& FrameBuffer::operator=(const FrameBuffer& other) {
  if (this != &other) {
    if (other.size_ == 0) {
      // The block is kept for later use; only the length drops to zero.
      size_ = 0;
    } else {
      assign(other.data_, other.data_ + other.size_);
    }
  }
  return *this;
}

// The source is left with a null pointer and zero sizes, so its destructor frees nothing.
FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FrameBuffer::resize(std::size_t size) {
  // Shrinking never returns memory. This branch also takes resize(0) on a new buffer, so mmap is
  // not asked for zero bytes, which it refuses.
  if (size <= capacity_) {
    size_ = size;
    return;
  }
  std::uint8_t* bytes = nullptr;
  std::size_t capacity = size;
  if constexpr (kPages) {
    capacity = page_rounded(size);
    void* block =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    bytes = static_cast<std::uint8_t*>(block);
  } else {
    bytes = new std::uint8_t[size]();
  }
  // Members are still untouched here, so a failed allocation above leaves the old contents whole.
  // The copy must precede release(), which frees the source.
  if (size_ > 0) std::memcpy(bytes, data_, size_);
  release();
  data_ = bytes;
  size_ = size;
  capacity_ = capacity;
}

void FrameBuffer::assign(std::size_t size, std::uint8_t value) {
  resize(size);
  if (size > 0) std::memset(data_, value, size);
}

void FrameBuffer::assign(const std::uint8_t* first, const std::uint8_t* last) {
  const auto size = static_cast<std::size_t>(last - first);
  size_ = 0;  // nothing to keep: a reallocation copies nothing
  resize(size);
  // The range may lie inside this buffer: it then fits the capacity, resize() keeps the block, and
  // memmove copes with the overlap.
  if (size > 0) std::memmove(data_, first, size);
}

void FrameBuffer::release() noexcept {
  if (data_) {
    // Must match how resize() obtained the block; munmap needs the mapped length, capacity_, not
    // size_.
    if constexpr (kPages) {
      ::munmap(data_, capacity_);
    } else {
      delete[] data_;
    }
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace brisko::capture_recording
