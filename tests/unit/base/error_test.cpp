/*
 * Builds error chains by formatting one error into another, then checks what can still be found
 * through the wrappers: sentinels, Windows codes and kinds. Later tests cover early return through
 * TRY and the escaping done by quote. Errors passed to errorf as objects stay reachable as causes,
 * while their message text alone does not.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/text.h"

namespace {

constexpr base::Sentinel errRoot{"корень"};
// The parent is linked by address, which a constexpr object can hold only for static storage, as
// errRoot has here.
constexpr base::Sentinel errAround{"корень: вокруг", &errRoot};
constexpr base::Sentinel errOther{"другое"};

TEST(Error, IsFindsSentinelsAnywhereInTheChain) {
  base::Error leaf = base::winError(32, "open x: busy");
  base::Error withSentinel = base::errorf("stage {}: {}", "a", base::Error(errRoot));
  base::Error multi = base::Error::withCauses("several", {leaf, withSentinel});
  base::Error top = base::errorf("run: {}", multi);

  EXPECT_TRUE(base::is(top, errRoot));
  EXPECT_FALSE(base::is(top, errOther));
  // The message of an error with several causes is its own text; the causes' texts are not added,
  // though errRoot is still found below it.
  EXPECT_EQ(top.message(), "run: several");
  // a sentinel made around another counts as both
  base::Error around = base::errorf("x: {}", base::Error(errAround));
  EXPECT_TRUE(base::is(around, errAround));
  EXPECT_TRUE(base::is(around, errRoot));
  // The link runs one way: errAround counts as errRoot, but errRoot alone is not errAround.
  EXPECT_FALSE(base::is(base::Error(errRoot), errAround));
}

TEST(Error, WinCodeIsTheFirstInTheChain) {
  base::Error a = base::winError(112, "disk full");
  base::Error b = base::winError(32, "busy");
  base::Error multi = base::Error::withCauses("both", {a, b});
  // Both codes are reachable, and the order of the causes decides: a comes before b, so 112 wins
  // over 32.
  EXPECT_EQ(base::winCode(base::errorf("w: {}", multi)), 112u);
  EXPECT_EQ(base::winCode(base::Error("plain")), std::nullopt);
  // the error's own code comes before its causes'
  EXPECT_EQ(base::winCode(base::errorf("w: {}", a).withWinCode(5)), 5u);
}

TEST(Error, KindsAndPlainPrintingDoNotWrap) {
  base::Error net = base::Error("reset").withKind(base::Kind::network);
  EXPECT_TRUE(base::hasKind(base::errorf("fetch: {}", net), base::Kind::network));
  EXPECT_FALSE(base::hasKind(base::errorf("fetch: {}", net), base::Kind::timeout));
  // passing the message text prints without keeping the cause
  base::Error printed = base::errorf("fetch: {}", net.message());
  EXPECT_EQ(printed.message(), "fetch: reset");
  EXPECT_FALSE(base::hasKind(printed, base::Kind::network));
}

TEST(Error, TryPropagates) {
  auto inner = [](bool fail) -> base::Result<int> {
    if (fail) return base::Error(errRoot);
    return 7;
  };
  auto outer = [&](bool fail) -> base::Result<int> {
    // On failure TRY returns the error from outer at once, so the addition runs only on success: 7
    // becomes 8.
    int v = TRY(inner(fail));
    return v + 1;
  };
  EXPECT_EQ(*outer(false), 8);
  ASSERT_FALSE(outer(true));
  EXPECT_TRUE(base::is(outer(true).error(), errRoot));
}

TEST(Quote, GoStyle) {
  // The expected text includes the surrounding quotes, and its backslashes are doubled for the C++
  // literal.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nTab\t", "\"line\\nTab\\t\""},
      {"bell\a\x01", "\"bell\\a\\x01\""},
      {"стенд", "\"стенд\""},                     // printable Unicode kept
      {"\xff" "x", "\"\\xffx\""},                  // invalid byte
      {"\xC2\xA0", "\"\\u00a0\""},                 // no-break space is not printable
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\x7f", "\"\\x7f\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.in;
}

}  // namespace
