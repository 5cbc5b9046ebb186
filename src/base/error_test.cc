/*
 * Checks that errors keep their code, message and causes, and that results tell values from
 * errors.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tesk {
namespace {

TEST(Error, OsErrorCarriesCodeAndSystemText) {
  Error e = Error::os(ENOENT);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

TEST(Error, OnlyOutermostMessageIsShownButChainKeepsCauses) {
  Error inner = Error::os(EACCES);
  // Each context() call puts a new error around the last one, so the text added last comes first
  // in the chain.
  Error outer = inner.context("could not open settings").context("start failed");
  EXPECT_EQ(outer.message(), "start failed");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "could not open settings");
  // The code stays on the innermost error; a wrapper starts with 0.
  EXPECT_EQ(outer.os_code(), 0);
  EXPECT_EQ(outer.chain(), "start failed: could not open settings: Permission denied (os error 13)");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");

  Status fine;
  Status failed = Error("broken");
  EXPECT_TRUE(fine.ok());
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "broken");
}

}  // namespace
}  // namespace tesk
