/*
 * Pins down the exact bytes the JSON code writes and the input it accepts. Quoting and the writer
 * are compared with literal expected text, while the reader tests go through one helper that maps
 * a small object with a nested one onto a struct. Together they fix the treatment of invalid
 * UTF-8, letter case in keys, repeated members, null and the limits of 64-bit integers.
 */
#include "pkg/base/json.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

TEST(JSONString, Escaping) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"\u00e9\u20ac\U0001f600", "\"\u00e9\u20ac\U0001f600\""},
      {"a\xffz", "\"a\\ufffdz\""},
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},           // truncated sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},           // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
      {"-----BEGIN X-----\nAB/+\n", "\"-----BEGIN X-----\\nAB/+\\n\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(JSONWriter, CompactWithSeparators) {
  const std::vector<std::string> groups{"a", "b"};
  JSONWriter w;
  // The lowest 64-bit integer is spelled as a subtraction because its positive digits do not fit
  // the signed type. The members "absent" and "zero" must vanish together with their commas,
  // whereas an empty list given through Key stays as [].
  w.BeginObject()
      .Key("k").String("v")
      .Key("n").Int(-9223372036854775807 - 1)
      .Key("list").Strings(groups)
      .Key("empty").Strings({})
      .StringIfSet("absent", "")
      .IntIfSet("zero", 0)
      .Key("nested").BeginObject().Key("x").Int(1).EndObject()
      .StringIfSet("present", "p")
      .EndObject();
  EXPECT_EQ(w.text(),
            R"({"k":"v","n":-9223372036854775808,"list":["a","b"],"empty":[],)"
            R"("nested":{"x":1},"present":"p"})");
}

struct Inner { std::string a; };
struct Record {
  std::string name;
  std::int64_t time = 0;
  std::vector<std::string> list;
  Inner inner;
};

// The nested object is described by a field table of its own. Both tables hold pointers into `r`
// and live only for this call.
std::expected<void, std::string> Read(std::string_view text, Record& r, KeyMatch match) {
  const JSONField inner[] = {{"a", &r.inner.a}};
  const JSONField fields[] = {
      {"Name", &r.name}, {"Time", &r.time}, {"List", &r.list}, {"Inner", inner}};
  return ReadJSONObject(text, fields, match);
}

TEST(JSONReader, ReadsFieldsAndSkipsUnknown) {
  Record r;
  ASSERT_TRUE(Read(R"({"Name":"n","x":[1,{}],"Time":17,"List":["p","q"],"Inner":{"a":"b"}})", r,
                   KeyMatch::kExact));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.time, 17);
  EXPECT_EQ(r.list, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r.inner.a, "b");
}

TEST(JSONReader, KeyMatching) {
  // A key that differs only in case is an unknown one under exact matching: the read succeeds and
  // the fields keep their defaults.
  Record exact;
  ASSERT_TRUE(Read(R"({"name":"n","TIME":3})", exact, KeyMatch::kExact));
  EXPECT_EQ(exact.name, "");
  EXPECT_EQ(exact.time, 0);

  Record folded;
  ASSERT_TRUE(Read(R"({"name":"n","TIME":3})", folded, KeyMatch::kExactThenFold));
  EXPECT_EQ(folded.name, "n");
  EXPECT_EQ(folded.time, 3);
}

TEST(JSONReader, LaterMemberWinsAndNullLeavesFieldEmpty) {
  Record r;
  // Time is 5 and then null, and must end as 0: null clears an earlier value instead of being
  // skipped.
  ASSERT_TRUE(Read(R"({"Name":"first","Name":"second","Time":5,"Time":null,"List":null})", r,
                   KeyMatch::kExact));
  EXPECT_EQ(r.name, "second");
  EXPECT_EQ(r.time, 0);
  EXPECT_TRUE(r.list.empty());

  // Order outranks the quality of the match: a later key that matches only by folding still
  // replaces an exact one.
  Record folded;
  ASSERT_TRUE(Read(R"({"Name":"exact","name":"folded"})", folded, KeyMatch::kExactThenFold));
  EXPECT_EQ(folded.name, "folded");
}

TEST(JSONReader, Refusals) {
  // Time takes plain integers only, so 1.0 and 1e9 are refused although their values are whole.
  // The two longest numbers lie one beyond each end of the signed 64-bit range.
  const char* bad[] = {
      "null", "[]", "\"s\"", "7", "{", "",
      R"({"Name":1})", R"({"Name":true})", R"({"Name":{}})",
      R"({"Time":"1"})", R"({"Time":1.5})", R"({"Time":1e9})", R"({"Time":1.0})",
      R"({"Time":9223372036854775808})", R"({"Time":-9223372036854775809})",
      R"({"List":"a"})", R"({"List":[1]})", R"({"Inner":"a"})", R"({"Inner":{"a":2}})",
  };
  for (const char* text : bad) {
    Record r;
    EXPECT_FALSE(Read(text, r, KeyMatch::kExact)) << text;
  }
  // The lowest value itself must pass, which shows that the bound refused above is exact.
  Record edge;
  EXPECT_TRUE(Read(R"({"Time":-9223372036854775808})", edge, KeyMatch::kExact));
  EXPECT_EQ(edge.time, INT64_MIN);
}

}  // namespace
}  // namespace base
