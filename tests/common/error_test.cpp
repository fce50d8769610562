/*
 * Checks that an error gains context on its way up through callers while its kind survives, and
 * how a failed open is worded.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include "common/files.h"

namespace emberlane {
namespace {

Result<int> Inner(bool ok) {
  if (!ok) return Fail("connection refused", ErrorKind::kRefused);
  return 7;
}

Result<int> Outer(bool ok) {
  auto r = Inner(ok);
  // The new text goes in front of the cause and the kind stays, so a caller can still branch on
  // kRefused.
  if (!r) return Fail(r.error().Wrap("connect to exit"));
  return *r + 1;
}

TEST(Error, WrapBuildsContextColonCauseAndKeepsKind) {
  auto r = Outer(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect to exit: connection refused");
  EXPECT_TRUE(r.error().is(ErrorKind::kRefused));
  EXPECT_EQ(*Outer(true), 8);
}

TEST(Error, PathErrorReadsLikeTheSystem) {
  auto r = ReadFile("/nonexistent-dir/state.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open /nonexistent-dir/state.json: no such file or directory");
  EXPECT_TRUE(r.error().is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace emberlane
