// A column of values sent as one statement parameter: a one-dimensional
// array in PostgreSQL's binary form, so that many rows travel in a few
// parameters with nothing escaped on the way or parsed as text on arrival.
// The SQL casts the parameter to the array of the element type given here
// ($1::text[] for kText); the database refuses an array whose element type
// differs. Without nulls.
#ifndef LANYARD_PKG_POSTGRES_BINARY_ARRAY_H_
#define LANYARD_PKG_POSTGRES_BINARY_ARRAY_H_

#include "pkg/postgres/pool.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace postgres {

class BinaryArray {
 public:
  // The element types, by their type ids.
  enum class Of : std::uint32_t { kBytea = 17, kInt8 = 20, kText = 25 };

  explicit BinaryArray(Of element);

  // Appends a kText element (UTF-8) or a kBytea one.
  void Add(std::string_view value);
  // Appends a kInt8 element.
  void Add(std::int64_t value);

  // The array as a parameter; valid while this lives and is not added to.
  Param AsParam() const { return Bytes(bytes_); }

 private:
  void Append32(std::uint32_t value);

  std::uint32_t size_ = 0;
  std::string bytes_;
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_BINARY_ARRAY_H_
