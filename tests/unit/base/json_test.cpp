/*
 * Checks JSON writing byte for byte and JSON reading by what it accepts, repairs or refuses. The
 * local structs describe themselves through a fields template that hands a visitor each key with a
 * reference to its member, so one listing drives toText, encode and fromText alike. Writing is
 * compared with golden text and with the dump of an encoded tree; reading is checked through the
 * members it fills or the error it returns.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_tree.h"

namespace {

struct inner {
  std::string name;
  int64_t count = 0;
  template <class V>
  void fields(V& v) {
    v("name", name);
    // A zero count is dropped on writing: inner{"y", 0} gives only its name. The name has no such
    // option, so an empty one is still written as "".
    v("count", count, base::omitEmpty);
  }
};

struct record {
  std::string text;
  bool flag = false;
  int64_t number = 0;
  double seconds = 0;
  // Only an unset optional counts as empty: maybe = false is written as false even with omitEmpty.
  std::optional<bool> maybe;
  // A list knows whether it was set: this one is left untouched and comes out as null, while the
  // next one is marked set and comes out as [].
  base::List<std::string> never;
  base::List<std::string> empty;
  base::List<inner> items;
  base::Map<int64_t> counts;
  std::string omitted;
  inner nested;
  template <class V>
  void fields(V& v) {
    v("text", text);
    v("flag", flag);
    v("number", number);
    v("seconds", seconds, base::omitEmpty);
    v("maybe", maybe, base::omitEmpty);
    v("never", never);
    v("empty", empty);
    v("items", items);
    v("counts", counts);
    v("omitted", omitted, base::omitEmpty);
    v("nested", nested);
  }
};

TEST(JSONWrite, GoldenBytes) {
  record r;
  r.text = "<a> & b \xE2\x80\xA8 \xE2\x80\xA9 \xff \"q\" \\ \n \x01 ёж";
  r.flag = true;
  r.number = -12;
  r.seconds = 1.5;
  r.maybe = false;
  r.empty.markSet();
  r.items.push_back(inner{"x", 2});
  r.items.push_back(inner{"y", 0});
  // Inserted as b, then a, but expected as a, then b: map keys are written in sorted order,
  // whereas struct keys follow the order in fields.
  r.counts["b"] = 2;
  r.counts["a"] = 1;
  const char* want = R"({
  "text": "\u003ca\u003e \u0026 b \u2028 \u2029 \ufffd \"q\" \\ \n \u0001 ёж",
  "flag": true,
  "number": -12,
  "seconds": 1.5,
  "maybe": false,
  "never": null,
  "empty": [],
  "items": [
    {
      "name": "x",
      "count": 2
    },
    {
      "name": "y"
    }
  ],
  "counts": {
    "a": 1,
    "b": 2
  },
  "nested": {
    "name": ""
  }
})";
  EXPECT_EQ(base::json::toText(r), want);
  EXPECT_EQ(base::json::toText(inner{"z", 3}, base::json::Style::compact), R"({"name":"z","count":3})");
}

// Documents are written straight from the records; the tree they used to go through stays the
// reference for every form a value can take.
struct everything {
  record r;
  std::vector<inner> plain;
  std::vector<std::string> plainEmpty;
  std::optional<inner> some;
  std::optional<inner> none;
  uint64_t big = 0;
  int small = 0;
  base::JSON tree;
  inner allOmitted;
  std::map<std::string, base::List<int64_t>> byName;
  template <class V>
  void fields(V& v) {
    v("r", r);
    v("plain", plain);
    v("plain_empty", plainEmpty);
    v("some", some);
    v("none", none);
    v("big", big);
    v("small", small);
    v("tree", tree);
    v("all_omitted", allOmitted);
    v("by_name", byName);
  }
};

TEST(JSONWrite, DirectWritingMatchesTheTree) {
  everything e;
  // The text ends in \xc3, the first byte of a two-byte sequence whose second byte is missing, so
  // both writers must repair it in the same way.
  e.r.text = "\xE2\x80\xA8<\xc3";
  e.r.items.push_back(inner{"a", 1});
  e.r.counts["k"] = 5;
  e.plain = {inner{"p", 0}, inner{"q", 9}};
  e.some = inner{"s", 1};
  // The largest uint64_t, which a path through int64_t could not carry.
  e.big = 18446744073709551615ull;
  e.small = -7;
  e.tree = base::JSON::parse(R"({"z": [1, 2.5, "x", null, {}], "a": {"b": []}})");
  e.byName["one"] = base::List<int64_t>{1, 2};
  // The lookup alone inserts an unset list, so a null also occurs inside a map.
  e.byName["none"];
  for (auto style : {base::json::Style::indented, base::json::Style::compact}) {
    EXPECT_EQ(base::json::toText(e, style), base::json::dump(base::json::encode(e), style));
    // A default-constructed value takes the empty branch of the members that the filled one sets.
    EXPECT_EQ(base::json::toText(everything{}, style), base::json::dump(base::json::encode(everything{}), style));
  }
}

TEST(JSONWrite, FloatsAsGoPrintsThem) {
  struct Case {
    double v;
    // Plain digits are used from 0.000001 up to below 1e21, an exponent outside that; the exponent
    // has no padding zero, hence 1e-7 and not 1e-07.
    const char* want;
  } cases[] = {{0.25, "0.25"}, {100, "100"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"},
               {0.000001, "0.000001"}, {1e-7, "1e-7"}, {2.5e-10, "2.5e-10"}};
  for (const auto& c : cases) EXPECT_EQ(base::json::dump(base::JSON(c.v)), c.want);
}

TEST(JSONRead, LenientKeysStrictTypes) {
  auto r = base::json::fromText<record>(R"({"TEXT": "loose", "text": "exact", "Flag": true, "unknown": 1,
      "never": null, "empty": [], "items": [{"NAME": "n"}], "nested": null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "exact");  // an exact match wins over a case-insensitive one
  EXPECT_TRUE(r->flag);
  // Reading keeps the difference that writing makes: null leaves the list unset, [] sets it with
  // no items.
  EXPECT_FALSE(r->never.isSet());
  EXPECT_TRUE(r->empty.isSet());
  ASSERT_EQ(r->items.size(), 1u);
  EXPECT_EQ(r->items[0].name, "n");
  EXPECT_EQ(base::json::toText(r->empty, base::json::Style::compact), "[]");

  const char* bad[] = {
      R"({"number": 1.5})",       // a fraction into an integer
      R"({"number": 1e2})",       // exponent form is not an integer literal
      R"({"number": "1"})",       // string into an integer
      R"({"flag": 1})",           // number into a bool
      R"({"items": {}})",         // object into a list
      R"({"number": 9223372036854775808})",  // out of range
      R"({} trailing)",
      "",
  };
  for (const char* b : bad) EXPECT_FALSE(base::json::fromText<record>(b)) << b;
}

TEST(JSONRead, InvalidUTF8BecomesReplacement) {
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one.
  auto r = base::json::fromText<inner>("{\"name\": \"a\xff" "b\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a\xEF\xBF\xBD" "b");
}

}  // namespace

namespace {

TEST(JSONRead, EscapesNestingAndPrefixes) {
  auto r = base::json::fromText<inner>(R"({"name": "\u0416\ud834\udd1e\ud800x\/\t"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "Ж\xF0\x9D\x84\x9E\xEF\xBF\xBDx/\t");  // a lone surrogate reads as U+FFFD
  // an exact key is never replaced by a folded one, whatever their order
  auto order = base::json::fromText<record>(R"({"text": "exact", "TEXT": "loose"})");
  EXPECT_EQ(order->text, "exact");
  // deeply nested values are refused, also inside a key that is skipped
  std::string deep = "{\"unknown\": " + std::string(300, '[') + std::string(300, ']') + "}";
  // 300 levels are refused and 100 are accepted below; the exact limit between them is not pinned
  // here.
  EXPECT_FALSE(base::json::fromText<record>(deep));
  std::string fine = "{\"unknown\": " + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(base::json::fromText<record>(fine));
  // the first value only
  auto prefix = base::json::fromTextPrefix<inner>(R"({"name": "a"} trailing garbage)");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->name, "a");
  // In a raw literal \x01 stays a backslash and three characters, an escape JSON does not have.
  // The others are an unclosed string, trailing commas and a missing colon.
  for (const char* bad : {R"({"name": "a\x01"})", R"({"name": "a)", R"([1,])", R"({"a":1,})", R"({"name" "a"})"}) {
    EXPECT_FALSE(base::json::fromText<inner>(bad)) << bad;
  }
}

}  // namespace
