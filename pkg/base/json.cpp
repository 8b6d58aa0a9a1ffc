/*
 * Writes compact JSON and reads JSON objects into tables of typed fields. On the writing side,
 * JSONWriter appends to one string and keeps a single flag that says whether the next item needs a
 * comma; its strings go through AppendJSONString. On the reading side, Boost.JSON parses the whole
 * text first, then ReadObject looks up a field for each member and ReadValue stores the value
 * according to the field's target type, calling ReadObject again for nested objects.
 */
#include "pkg/base/json.h"

#include <boost/json.hpp>

#include <charconv>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes codes up to 0xffff and writes four digits, highest first: 0x2028 gives the digits 2, 0, 2,
// 8.
void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
}

// Whether the string writer copies the byte `c` as it is: printable ASCII
// other than the quote, the backslash and the three HTML-sensitive signs.
bool WrittenAsIs(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not
// one (truncated, overlong, a surrogate, or above U+10FFFF).
std::size_t ValidUTF8Length(std::string_view s) {
  // `s` must not be empty, since its first byte is read unchecked.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  std::size_t len;
  unsigned lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b0 < 0x80) return 1;
  // 0x80 to 0xbf only continue a sequence, and 0xc0 and 0xc1 could only start overlong ones, so
  // two-byte sequences begin at 0xc2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    // After 0xe0 a second byte below 0xa0 would encode a code point that fits two bytes; after
    // 0xed one above 0x9f would be a surrogate. The four-byte bounds below likewise exclude
    // overlong forms and values above U+10FFFF.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // The size test has to come first, because it keeps byte(1) within the text.
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return len;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const JSONField* FindField(std::span<const JSONField> fields, std::string_view key,
                           KeyMatch match) {
  // All fields are tried for an exact match before letter case is ignored. With fields "id" and
  // "ID", the key "ID" finds the second, although the first also matches when folded.
  for (const JSONField& f : fields) {
    if (f.key == key) return &f;
  }
  if (match == KeyMatch::kExactThenFold) {
    for (const JSONField& f : fields) {
      if (EqualFoldASCII(f.key, key)) return &f;
    }
  }
  return nullptr;
}

std::string WrongType(std::string_view key) {
  return "json: wrong type for member \"" + std::string(key) + "\"";
}

std::expected<void, std::string> ReadObject(const boost::json::object& object,
                                            std::span<const JSONField> fields,
                                            KeyMatch match);

std::expected<void, std::string> ReadValue(const boost::json::value& value,
                                           const JSONField& field, KeyMatch match) {
  // A null nested object likewise leaves its whole table untouched. A null inside an array of
  // strings is a wrong type, though.
  if (value.is_null()) return {};
  struct Visitor {
    const boost::json::value& value;
    const JSONField& field;
    KeyMatch match;
    std::expected<void, std::string> operator()(std::string* out) const {
      if (!value.is_string()) return std::unexpected(WrongType(field.key));
      *out = std::string(value.get_string());
      return {};
    }
    std::expected<void, std::string> operator()(std::int64_t* out) const {
      // The parser keeps integers without fraction or exponent as int64 when
      // they fit; everything else is a double or uint64.
      if (!value.is_int64()) return std::unexpected(WrongType(field.key));
      *out = value.get_int64();
      return {};
    }
    std::expected<void, std::string> operator()(std::vector<std::string>* out) const {
      if (!value.is_array()) return std::unexpected(WrongType(field.key));
      // Items are collected aside, so an array with a wrong item leaves the target as it was.
      std::vector<std::string> items;
      for (const boost::json::value& item : value.get_array()) {
        if (!item.is_string()) return std::unexpected(WrongType(field.key));
        items.emplace_back(item.get_string());
      }
      *out = std::move(items);
      return {};
    }
    std::expected<void, std::string> operator()(std::span<const JSONField> nested) const {
      if (!value.is_object()) return std::unexpected(WrongType(field.key));
      return ReadObject(value.get_object(), nested, match);
    }
  };
  return std::visit(Visitor{value, field, match}, field.target);
}

// Stops at the first failing member. Fields filled before it keep their new values, so after a
// failure the record may be partly read.
std::expected<void, std::string> ReadObject(const boost::json::object& object,
                                            std::span<const JSONField> fields,
                                            KeyMatch match) {
  for (const auto& member : object) {
    const JSONField* field = FindField(fields, member.key(), match);
    if (field == nullptr) continue;
    if (auto read = ReadValue(member.value(), *field, match); !read) return read;
  }
  return {};
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes written as they are, in one append.
    std::size_t run = i;
    while (run < s.size() && WrittenAsIs(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t len = ValidUTF8Length(s.substr(i));
      if (len == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so each byte of a broken sequence is judged anew: a text
        // ending in E2 80 yields two replacement escapes.
        ++i;
      } else if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
        // The mask lets through both A8 and A9 as the third byte, which become 0x2028 and 0x2029.
        AppendUnicodeEscape(out, 0x2028u + (static_cast<unsigned char>(s[i + 2]) - 0xa8u));
        i += 3;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': AppendUnicodeEscape(out, c); break;
      default: AppendUnicodeEscape(out, c);  // the other controls
    }
    ++i;
  }
  out += '"';
}

// The flag is true after a complete value and false after an opening bracket or a key. So
// Key("a"), Int(1), Key("b") in a new object gives {"a":1,"b": with a single comma.
void JSONWriter::Separate() {
  if (need_comma_) out_ += ',';
}

JSONWriter& JSONWriter::BeginObject() {
  Separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  // The closed object is itself a value of whatever encloses it, so a following sibling needs a
  // comma.
  need_comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  Separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view key) {
  Separate();
  AppendJSONString(out_, key);
  out_ += ':';
  need_comma_ = false;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view value) {
  Separate();
  AppendJSONString(out_, value);
  need_comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Int(std::int64_t value) {
  Separate();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion can't run out
  // of room and `ec` needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

JSONWriter& JSONWriter::Strings(std::span<const std::string> values) {
  BeginArray();
  for (const std::string& v : values) String(v);
  return EndArray();
}

JSONWriter& JSONWriter::StringIfSet(std::string_view key, std::string_view value) {
  if (!value.empty()) Key(key).String(value);
  return *this;
}

JSONWriter& JSONWriter::IntIfSet(std::string_view key, std::int64_t value) {
  // A reader can't tell a zero from a member left out; use Key and Int where zero has to appear.
  if (value != 0) Key(key).Int(value);
  return *this;
}

std::expected<void, std::string> ReadJSONObject(std::string_view text,
                                                std::span<const JSONField> fields,
                                                KeyMatch match) {
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax, including extra text after the value,
  // without throwing.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return std::unexpected("json: " + ec.message());
  if (!value.is_object()) return std::unexpected(std::string("json: value is not an object"));
  return ReadObject(value.get_object(), fields, match);
}

}  // namespace base
