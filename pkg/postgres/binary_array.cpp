#include "pkg/postgres/binary_array.h"

#include <cstddef>

namespace postgres {
namespace {

// Where the header keeps the number of elements: after the dimensions, the
// flags and the element type, each four bytes.
constexpr std::size_t kSizeAt = 12;

void Put32(char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (24 - 8 * i));
}

}  // namespace

BinaryArray::BinaryArray(Of element) {
  // One dimension, no nulls, the element type, the size, the first index.
  for (const std::uint32_t field : {1u, 0u, static_cast<std::uint32_t>(element), 0u, 1u}) Append32(field);
}

void BinaryArray::Append32(std::uint32_t value) {
  char bytes[4];
  Put32(bytes, value);
  bytes_.append(bytes, sizeof bytes);
}

void BinaryArray::Add(std::string_view value) {
  Append32(static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
  Put32(bytes_.data() + kSizeAt, ++size_);
}

void BinaryArray::Add(std::int64_t value) {
  Append32(8);
  const auto bits = static_cast<std::uint64_t>(value);
  Append32(static_cast<std::uint32_t>(bits >> 32));
  Append32(static_cast<std::uint32_t>(bits));
  Put32(bytes_.data() + kSizeAt, ++size_);
}

}  // namespace postgres
