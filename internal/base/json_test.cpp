// The codec's own rules, on a small record; the control records have their
// byte-exact tests beside them.
#include "internal/base/json.h"

#include <gtest/gtest.h>

namespace zarkel::base {

// Nested in Sample to show how errors name a field one level down.
struct Inner {
  int32_t n = 0;
};

// Fields come in pairs that differ in one rule: list and tags have one type but only tags is
// omitted when empty, as with when and seen for the zero time; inner can be absent while fixed is
// always written.
struct Sample {
  std::string name;
  uint16_t port = 0;
  bool on = false;
  std::vector<std::string> list;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  Inner fixed;
  Time when;
  Time seen;
  json::Value raw;
};

template <>
struct json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple(F("n", &Inner::n));
};

template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // The expected texts below are compared byte for byte, so they depend on this order.
  static constexpr auto fields = std::tuple(
      F("name", &Sample::name, kOmitEmpty), F("port", &Sample::port), F("on", &Sample::on),
      F("list", &Sample::list), F("tags", &Sample::tags, kOmitEmpty),
      F("inner", &Sample::inner, kOmitEmpty), F("fixed", &Sample::fixed), F("when", &Sample::when),
      F("seen", &Sample::seen, kOmitEmpty), F("raw", &Sample::raw));
};

// Both members get the same value in the test, so any difference in the output comes from
// kOmitEmpty alone.
struct Lists {
  std::optional<std::vector<std::string>> given;
  std::optional<std::vector<std::string>> omitted;
};

template <>
struct json::Record<Lists> {
  static constexpr std::string_view name = "Lists";
  static constexpr auto fields =
      std::tuple(F("given", &Lists::given), F("omitted", &Lists::omitted, kOmitEmpty));
};

namespace {

TEST(JSON, PresentListsAreWrittenEvenWhenEmpty) {
  using List = std::optional<std::vector<std::string>>;
  // An empty but present list is written as [] in given, yet is left out of omitted, because Empty
  // holds both for an absent optional and for one whose content is empty.
  struct Case {
    List list;
    const char* text;
  } cases[] = {
      {std::nullopt, R"({"given":null})"},
      {List(std::in_place), R"({"given":[]})"},
      {List({"a"}), R"({"given":["a"],"omitted":["a"]})"},
  };
  for (const auto& c : cases) {
    std::string text = json::Encode(Lists{c.list, c.list});
    EXPECT_EQ(text, c.text);
    auto back = json::Decode<Lists>(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Only given is compared: omitted cannot tell an empty list from an absent one after the round
    // trip.
    EXPECT_EQ(back->given, c.list) << text;
  }
}

TEST(JSON, UnpairedSurrogateEscapesReadAsReplacement) {
  struct Case {
    const char* escaped;
    std::string text;
  } cases[] = {
      {R"(\ud800)", "\xEF\xBF\xBD"},
      {R"(\udc00x)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
      {R"(\ud800\ud800\udc00)", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
      {R"(\ud80)", ""},  // not an escape at all: the text is invalid
  };
  for (const auto& c : cases) {
    auto r = json::Decode<Sample>(std::string(R"({"name":")") + c.escaped + R"("})");
    // An empty expected text marks input that must be refused.
    if (c.text.empty()) {
      EXPECT_FALSE(r.has_value()) << c.escaped;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.escaped << ": " << r.error().Message();
    EXPECT_EQ(r->name, c.text) << c.escaped;
  }
}

TEST(JSON, RefusesNestingDeeperThanTenThousand) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The 10,000th open bracket brings the depth to the limit, which still passes; one more exceeds
  // it.
  EXPECT_TRUE(json::Parse(nested(10000)).has_value());
  auto deep = json::Parse(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "json: exceeded max depth");
  // Brackets inside texts do not count.
  EXPECT_TRUE(json::Parse("\"" + std::string(20000, '[') + "\"").has_value());
}

TEST(JSON, WritesInOrderWithOmitAndNull) {
  Sample s;
  // fixed appears although all its content is zero, since a record never counts as empty; list has
  // no kOmitEmpty and becomes null.
  EXPECT_EQ(
      json::Encode(s),
      R"({"port":0,"on":false,"list":null,"fixed":{"n":0},"when":"0001-01-01T00:00:00Z","raw":null})");
  s.name = "a";
  s.list = {"x"};
  s.tags = {"t"};
  s.inner = Inner{-3};
  s.seen = Time::Unix(0);
  // "z" before "a" shows that a raw Value keeps its key order instead of sorting.
  s.raw = json::Value::parse(R"({"z":1,"a":[true]})");
  EXPECT_EQ(json::Encode(s),
            R"({"name":"a","port":0,"on":false,"list":["x"],"tags":["t"],"inner":{"n":-3},)"
            R"("fixed":{"n":0},"when":"0001-01-01T00:00:00Z","seen":"1970-01-01T00:00:00Z",)"
            R"("raw":{"z":1,"a":[true]}})");
}

TEST(JSON, IndentedForFiles) {
  Inner in{5};
  EXPECT_EQ(json::EncodeIndent(in), "{\n  \"n\": 5\n}");
}

TEST(JSON, EscapesLikeTheSystemWrites) {
  Sample s;
  // \xc3 announces a two-byte character but "(" cannot continue it, so only \xc3 turns into U+FFFD
  // and the bracket survives. \x7f is written as it is, \x01 as an escape.
  s.name = std::string("<&>\u2028\u2029\"\\\n\t\x01\x7f") + "\xc3\x28";
  std::string text = json::Encode(s);
  EXPECT_NE(text.find(R"("name":"\u003c\u0026\u003e\u2028\u2029\"\\\n\t\u0001)"
                      "\x7f\xEF\xBF\xBD(\""),
            std::string::npos)
      << text;
}

TEST(JSON, ReadingRules) {
  Sample s;
  // Values are set beforehand so that the nulls below can be seen to keep or clear them.
  s.port = 7;
  s.list = {"keep?"};
  s.inner = Inner{1};
  // "PORT" and "Name" match only in the second pass, which ignores letter case; "x" matches no
  // field and is skipped.
  auto err = json::DecodeInto(R"({"PORT":null,"list":null,"inner":null,"Name":"b","x":[{}]})", s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.port, 7);  // null leaves a plain value
  EXPECT_TRUE(s.list.empty());
  EXPECT_FALSE(s.inner.has_value());
  EXPECT_EQ(s.name, "b");

  auto bad = json::Decode<Sample>("{\"name\":\"\xff\"}");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->name, "\xEF\xBF\xBD");

  // 65536 and 2147483648 are one above the largest uint16 and int32. The place named is the
  // innermost record's field, Inner.n rather than Sample.inner; a list element is reported under
  // its list's field with the element's own type. The top-level value has no place to name.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"port":65536})", "json: cannot decode number 65536 into Sample.port of type uint16"},
      {R"({"port":-1})", "json: cannot decode number -1 into Sample.port of type uint16"},
      {R"({"inner":{"n":2147483648}})",
       "json: cannot decode number 2147483648 into Inner.n of type int32"},
      {R"({"on":"yes"})", "json: cannot decode string into Sample.on of type bool"},
      {R"({"list":[1]})", "json: cannot decode number 1 into Sample.list of type string"},
      {R"({"when":5})", "json: cannot decode number 5 into Sample.when of type time"},
      {R"("text")", "json: cannot decode string into Sample"},
      {"", "json: unexpected end of JSON input"},
      {"  ", "json: unexpected end of JSON input"},
      {R"({"name":)", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto r = json::Decode<Sample>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  auto when = json::Decode<Sample>(R"({"when":"2026-13-01T00:00:00Z"})");
  ASSERT_FALSE(when.has_value());
  // Only the codec's prefix is checked; the rest of the message comes from the time parser.
  EXPECT_TRUE(when.error().Message().starts_with("json: Sample.when: parsing time "))
      << when.error().Message();
}

}  // namespace
}  // namespace zarkel::base
