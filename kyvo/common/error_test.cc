/*
 * Checks through gtest that Wrap builds its message from prefix and cause and keeps the cause's
 * identity reachable for Is, also through nested wraps, and that FromErrno gives the system's
 * message with one identity per errno value.
 */
#include "kyvo/common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kyvo {
namespace {

const Error ErrSample = Error::Define("test.ErrSample", "sample failed");

TEST(ErrorTest, WrapKeepsIdentityAndBuildsMessage) {
  Error wrapped = Error::Wrap("kyvo: insert: ", ErrSample);
  EXPECT_EQ(wrapped.message(), "kyvo: insert: sample failed");
  EXPECT_TRUE(Is(wrapped, ErrSample));
  // Two levels of wrap: Is walks from the outer error to wrapped and then to ErrSample.
  EXPECT_TRUE(Is(Error::Wrap("outer: ", wrapped), ErrSample));
  EXPECT_FALSE(Is(wrapped, ErrEOF));
  // An anonymous error is never a target, even with an equal message.
  EXPECT_FALSE(Is(Error("sample failed"), Error("sample failed")));
}

TEST(ErrorTest, ErrnoErrorsCarryTheSystemMessage) {
  Error e = Error::FromErrno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory");
  EXPECT_TRUE(Is(e, Error::FromErrno(ENOENT)));
  EXPECT_FALSE(Is(e, Error::FromErrno(EACCES)));
}

}  // namespace
}  // namespace kyvo
