/*
 * Pins down how Error values compare, print and nest: an empty Error counts as no error, wrapping
 * puts text in front but keeps identity, and Join holds several causes at once. The cases draw on
 * kSentinel, matched by identity, and on CodeError, a plain struct carried inside an Error through
 * Make. They share no changing state, so they can run in any order.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zarkel::base {
namespace {

const Error kSentinel = NewError("pkg: sentinel");

struct CodeError {
  int code;
  std::string Message() const { return "code " + std::to_string(code); }
  // Lets a value that is not kSentinel still match it: Is(err, kSentinel) holds for code 503 and
  // fails for 500, as TypedErrors checks.
  bool Is(const Error& target) const { return code == 503 && target.SameAs(kSentinel); }
};

TEST(Error, NoneIsFalse) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Wrap(none, "ctx"));
  EXPECT_FALSE(WrapAs(none, "text"));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_TRUE(Is(none, none));
  EXPECT_FALSE(Is(none, kSentinel));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, IdentitySurvivesWrapping) {
  Error wrapped = Wrap(Wrap(kSentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: pkg: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Same text, other identity.
  EXPECT_FALSE(Is(wrapped, NewError("pkg: sentinel")));
  EXPECT_FALSE(Is(NewError("pkg: sentinel"), kSentinel));

  Error placed = WrapAs(kSentinel, "service is not running (pkg: sentinel)");
  EXPECT_EQ(placed.Message(), "service is not running (pkg: sentinel)");
  EXPECT_TRUE(Is(placed, kSentinel));
}

TEST(Error, JoinKeepsEveryCause) {
  Error other = NewError("other");
  // The empty Error is dropped, so two causes remain and the text has one line for each.
  Error joined = Join({Error(), kSentinel, Wrap(other, "x")});
  EXPECT_EQ(joined.Message(), "pkg: sentinel\nx: other");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_EQ(joined.Wrapped().size(), 2u);
}

TEST(Error, TypedErrors) {
  Error err = Wrap(Make(CodeError{503}), "call");
  EXPECT_EQ(err.Message(), "call: code 503");
  ASSERT_NE(As<CodeError>(err), nullptr);
  EXPECT_EQ(As<CodeError>(err)->code, 503);
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_FALSE(Is(Make(CodeError{500}), kSentinel));
  EXPECT_EQ(As<OSError>(err), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

TEST(Error, OSErrors) {
  Error err = Errno("open", "/no/such", ENOENT);
  EXPECT_EQ(err.Message(), "open /no/such: no such file or directory");
  EXPECT_TRUE(Is(Wrap(err, "state"), ErrNotExist));
  EXPECT_FALSE(Is(err, ErrExist));
  EXPECT_EQ(ErrnoOf(Wrap(err, "x")), ENOENT);
  EXPECT_EQ(Errno("connect", "", ECONNREFUSED).Message(), "connect: connection refused");
  EXPECT_TRUE(Is(Errno("mkdir", "/x", EEXIST), ErrExist));
  EXPECT_TRUE(Is(Errno("open", "/x", EACCES), ErrPermission));
  // An error that carries no errno gives 0.
  EXPECT_EQ(ErrnoOf(kSentinel), 0);
}

}  // namespace
}  // namespace zarkel::base
