#include "base/boxed.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_tree.h"

namespace {

struct part {
  std::string name;
  int64_t count = 0;
  base::List<std::string> tags;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("count", count, base::omitEmpty);
    v("tags", tags);
  }
};

// The same record twice, its members held plainly and boxed: the JSON of the two must be one text.
// A record is never empty; a boxed text is empty as the text inside is.
struct plainHolder {
  int64_t version = 0;
  part first;
  part second;
  std::string note;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("first", first);
    v("second", second, base::omitEmpty);
    v("note", note, base::omitEmpty);
  }
};

struct boxedHolder {
  int64_t version = 0;
  base::boxed<part> first;
  base::boxed<part> second;
  base::boxed<std::string> note;
  template <class V>
  void fields(V& v) {
    v("version", version);
    v("first", first);
    v("second", second, base::omitEmpty);
    v("note", note, base::omitEmpty);
  }
};

TEST(Boxed, CopiesDeepAndMovesLeaveABox) {
  base::boxed<part> a;
  EXPECT_EQ(a->name, "");  // a new box holds a value-initialised record
  a->name = "a";
  a->tags.push_back("x");

  base::boxed<part> b = a;
  b->name = "b";
  b->tags.push_back("y");
  EXPECT_NE(&*a, &*b);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->tags.size(), 1u);

  base::boxed<part> c = std::move(b);
  EXPECT_EQ(c->name, "b");
  EXPECT_EQ(c->tags.size(), 2u);
  b->name = "after the move";  // the source still holds a record, ready for use
  EXPECT_EQ(b->name, "after the move");

  a = c;
  c->tags.clear();
  EXPECT_EQ(a->name, "b");
  EXPECT_EQ(a->tags.size(), 2u);

  base::boxed<part> d(part{"d", 4, {}});
  d = std::move(a);
  EXPECT_EQ(d->name, "b");
  EXPECT_EQ(d->tags.size(), 2u);
  const base::boxed<part>& view = d;
  EXPECT_EQ((*view).count, 0);
  EXPECT_EQ(view->tags.back(), "y");
}

TEST(Boxed, JSONIsThatOfThePlainMember) {
  plainHolder plain;
  plain.version = 3;
  plain.first = part{"<one>", 2, {"t"}};
  boxedHolder boxed;
  boxed.version = 3;
  *boxed.first = part{"<one>", 2, {"t"}};
  for (auto style : {base::json::Style::indented, base::json::Style::compact}) {
    EXPECT_EQ(base::json::toText(boxed, style), base::json::toText(plain, style));
  }
  EXPECT_EQ(base::json::dump(base::json::encode(boxed)), base::json::dump(base::json::encode(plain)));
  EXPECT_EQ(base::json::toText(boxed, base::json::Style::compact),
            R"({"version":3,"first":{"name":"\u003cone\u003e","count":2,"tags":["t"]},)"
            R"("second":{"name":"","tags":null}})");
  // An empty boxed text is left out as the plain one is; a filled one is written.
  plain.note = *boxed.note = "n";
  EXPECT_EQ(base::json::toText(boxed), base::json::toText(plain));
  EXPECT_EQ(base::json::dump(base::json::encode(boxed)), base::json::dump(base::json::encode(plain)));
  EXPECT_NE(base::json::toText(boxed, base::json::Style::compact).find(R"("note":"n")"), std::string::npos);
  plain.note = *boxed.note = "";

  // Read back through both readers (the streaming one and the tree's), with a key in other case and a
  // member that is null (left as it was).
  const std::string text = R"({"version": 3, "FIRST": {"name": "<one>", "count": 2, "tags": ["t"]}, "second": null})";
  auto streamed = base::json::fromText<boxedHolder>(text);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(base::json::toText(*streamed), base::json::toText(plain));
  boxedHolder fromTree;
  auto tree = base::json::parse(text);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(base::json::decode(*tree, fromTree));
  EXPECT_EQ(base::json::toText(fromTree), base::json::toText(plain));

  // A wrong type inside a boxed member is the same error as inside a plain one.
  const std::string wrong = R"({"first": {"count": "2"}})";
  auto boxedError = base::json::fromText<boxedHolder>(wrong);
  auto plainError = base::json::fromText<plainHolder>(wrong);
  ASSERT_FALSE(boxedError);
  ASSERT_FALSE(plainError);
  EXPECT_EQ(boxedError.error().message(), plainError.error().message());
}

}  // namespace
