// What the fuzz targets share: taking an input apart, a network of their
// own, and raw HTTP exchanges with a server on loopback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zarkel::fuzz {

// Reads an input from the front: fixed-size fields first, the rest last.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return size_ == 0; }
  uint8_t Byte() {
    if (size_ == 0) return 0;
    size_--;
    return *data_++;
  }
  // Up to n bytes.
  std::string_view Take(size_t n) {
    n = n < size_ ? n : size_;
    std::string_view out(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return out;
  }
  // A part cut by a length byte in front of it.
  std::string_view Part() { return Take(Byte()); }
  // Up to the next byte `sep` (dropped), or everything left.
  std::string_view Until(char sep);
  std::string_view Rest() { return Take(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
};

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Moves the process into a network namespace of its own where only the
// loopback interface is up, so nothing a target does can reach another
// host. Aborts when that cannot be done. Once per process.
void IsolateNetwork();

// Connects to addr on loopback, sends request, half-closes and returns
// what the server answered until it closed (at most 10 s of waiting).
std::string Exchange(const std::string& addr, std::string_view request);

}  // namespace zarkel::fuzz
