// The request protocol between velarix and the virtual-display driver on Linux.
//
// The driver serves a Unix-domain stream socket. Every request is one 48-byte frame and every
// answer one 16-byte frame, all numbers little-endian:
//
//   request:  u32 request id | u32 control code | u32 output size (0 or 4) | u32 zero
//             | 32 bytes of input
//   answer:   u32 request id | u32 control code | i32 status (0 success) | 4 bytes of output
//
// Several requests may be in flight on one connection; the driver may answer them in any order,
// and the id ties an answer to its request. An answer whose request has already given up is
// dropped by the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velarix::protocol {

inline constexpr std::size_t kInputSize = 32;
inline constexpr std::size_t kRequestSize = 16 + kInputSize;
inline constexpr std::size_t kAnswerSize = 16;
inline constexpr std::size_t kOutputSize = 4;

// The driver's control codes (device type 0x22, buffered transfer).
inline constexpr std::uint32_t kAdd = 0x0022E004;
inline constexpr std::uint32_t kRemove = 0x0022A008;
inline constexpr std::uint32_t kUpdate = 0x0022A00C;
inline constexpr std::uint32_t kVersion = 0x0022E010;

// The driver's identity: the device interface class it is opened through, the hardware id of its
// display-class device, and the text in the device id of every monitor it creates.
inline constexpr const char* kInterfaceClass = "{00b41627-04c4-429e-a26e-0265cf50c8fa}";
inline constexpr const char* kDisplayAdapterClass = "{4d36e968-e325-11ce-bfc1-08002be10318}";
inline constexpr const char* kHardwareId = "Root\\Parsec\\VDA";
inline constexpr const char* kMonitorIdMark = "PSCCDD0";

inline void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
  return v;
}

struct Request {
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::uint32_t output_size = 0;
  std::array<std::uint8_t, kInputSize> input{};
};

struct Answer {
  std::uint32_t id = 0;
  std::uint32_t code = 0;
  std::int32_t status = 0;
  std::array<std::uint8_t, kOutputSize> output{};
};

inline std::array<std::uint8_t, kRequestSize> encode(const Request& r) {
  std::array<std::uint8_t, kRequestSize> b{};
  put_u32(b.data(), r.id);
  put_u32(b.data() + 4, r.code);
  put_u32(b.data() + 8, r.output_size);
  std::memcpy(b.data() + 16, r.input.data(), kInputSize);
  return b;
}
inline Request decode_request(const std::uint8_t* b) {
  Request r;
  r.id = get_u32(b);
  r.code = get_u32(b + 4);
  r.output_size = get_u32(b + 8);
  std::memcpy(r.input.data(), b + 16, kInputSize);
  return r;
}
inline std::array<std::uint8_t, kAnswerSize> encode(const Answer& a) {
  std::array<std::uint8_t, kAnswerSize> b{};
  put_u32(b.data(), a.id);
  put_u32(b.data() + 4, a.code);
  put_u32(b.data() + 8, static_cast<std::uint32_t>(a.status));
  std::memcpy(b.data() + 12, a.output.data(), kOutputSize);
  return b;
}
inline Answer decode_answer(const std::uint8_t* b) {
  Answer a;
  a.id = get_u32(b);
  a.code = get_u32(b + 4);
  a.status = static_cast<std::int32_t>(get_u32(b + 8));
  std::memcpy(a.output.data(), b + 12, kOutputSize);
  return a;
}

}  // namespace velarix::protocol
