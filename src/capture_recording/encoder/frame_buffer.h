// Pixel memory of recorded frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brisko::capture_recording {

// A block of whole pages taken from the kernel for one picture. A freed buffer goes back to the
// system at once: a backlog of frames that the encoder has caught up with does not stay in the
// process's memory, as it would in the allocator's heap (frames of a few megabytes are below the
// sizes it hands back). New pages read as zero.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(std::size_t size) { resize(size); }
  FrameBuffer(const FrameBuffer& other);
  FrameBuffer& operator=(const FrameBuffer& other);
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  ~FrameBuffer() { release(); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  // Makes the buffer `size` bytes long, keeping the bytes it had up to that size; bytes past the
  // old size are unspecified (zero when fresh pages were taken). Throws std::bad_alloc when the
  // system has no memory to give.
  void resize(std::size_t size);
  // `size` bytes of `value`.
  void assign(std::size_t size, std::uint8_t value);
  // A copy of [first, last).
  void assign(const std::uint8_t* first, const std::uint8_t* last);

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace brisko::capture_recording
