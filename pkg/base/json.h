// JSON as the server writes and reads it.
//
// Writing: compact text (no white space between tokens, no line break at the
// end), members in the order the caller writes them. Strings are escaped per
// RFC 8259 and, in addition, '<', '>' and '&' are written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 as \u2028 and \u2029, and every byte that does not
// begin a valid UTF-8 sequence as \ufffd.
//
// Reading: a JSON object is read into a table of fields. Members are visited
// in document order, so of two members that fill one field the later wins;
// members that fill no field are skipped; a null value leaves its field
// unset; a value of the wrong type fails the whole read.
#ifndef LANYARD_PKG_BASE_JSON_H_
#define LANYARD_PKG_BASE_JSON_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace base {

// Appends `s` to `out` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s);

// Builds one compact JSON text. Commas and colons are placed by the writer;
// the caller only has to open and close what it begins.
class JSONWriter {
 public:
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view key);
  JSONWriter& String(std::string_view value);
  JSONWriter& Int(std::int64_t value);
  JSONWriter& Strings(std::span<const std::string> values);  // an array of strings

  // Key and value, skipped when the value is empty (omit-when-empty members).
  JSONWriter& StringIfSet(std::string_view key, std::string_view value);
  JSONWriter& IntIfSet(std::string_view key, std::int64_t value);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  bool need_comma_ = false;
};

// How member keys find their fields.
enum class KeyMatch {
  kExact,           // byte for byte
  kExactThenFold,   // byte for byte, else without regard to ASCII letter case
};

struct JSONField;

// A field of a record being read and where its value goes. A nested object is
// read by the same rules into its own table of fields.
struct JSONField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, std::vector<std::string>*,
               std::span<const JSONField>>
      target;
};

// Reads the JSON object `text` into `fields`. Integer fields take only JSON
// integers within the signed 64-bit range (no fraction, no exponent). Any
// other value than an object, null included, fails.
std::expected<void, std::string> ReadJSONObject(std::string_view text,
                                                std::span<const JSONField> fields,
                                                KeyMatch match);

}  // namespace base

#endif  // LANYARD_PKG_BASE_JSON_H_
