// Refresh attempt ids.
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>

#include "auth.hpp"

namespace pavo_local_session::auth {
namespace {

// SipHash-1-3 over `data` with the keys k0, k1.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::uint8_t* data, std::size_t size) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{data[i + b]} << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = std::uint64_t{size & 0xFF} << 56;
  for (std::size_t b = 0; b < size % 8; ++b) last |= std::uint64_t{data[whole + b]} << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct ThreadKeys {
  std::uint64_t k0 = 0, k1 = 0;
  ThreadKeys() {
    std::array<std::uint64_t, 2> keys{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(keys.data()), sizeof keys) != 1) {
      std::random_device device;
      for (auto& k : keys) k = (std::uint64_t{device()} << 32) | device();
    }
    k0 = keys[0];
    k1 = keys[1];
  }
};

template <class T>
void put_le(std::uint8_t* out, T value) {
  for (std::size_t b = 0; b < sizeof(T); ++b) out[b] = static_cast<std::uint8_t>(value >> (8 * b));
}

}  // namespace

std::string new_attempt_id() {
  thread_local ThreadKeys keys;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::array<std::uint8_t, 16> bytes{};
  for (std::uint64_t index = 0; index < 2; ++index) {
    std::array<std::uint8_t, 20> input{};
    put_le(input.data(), static_cast<std::uint64_t>(ms));
    put_le(input.data() + 8, static_cast<std::uint32_t>(::getpid()));
    put_le(input.data() + 12, index);
    std::uint64_t digest = siphash13(keys.k0, keys.k1, input.data(), input.size());
    ++keys.k0;
    put_le(bytes.data() + 8 * index, digest);
  }
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace pavo_local_session::auth
