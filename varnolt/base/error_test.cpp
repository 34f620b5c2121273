/*
 * Exercises error chains: text, payload, identity and code are each set on one error and then
 * looked up through the errors wrapped around it. Errorf and Sprintf are covered where they meet
 * Error, as is the conversion to std::error_code.
 */
#include "varnolt/base/error.hpp"

#include <gtest/gtest.h>

#include "varnolt/base/format.hpp"

namespace varnolt {
namespace {

// WithPayload default-constructs the payload and then assigns to it, so a payload type must allow
// both.
struct Payload {
  int code;
};

TEST(Error, WrapKeepsCauseAndPayloadAlongTheChain) {
  Error root = Error::WithPayload("404 Not Found", Payload{404});
  Error wrapped = Error::Wrap("remote pinning service returned http error 404", root);
  EXPECT_EQ(wrapped.Text(), "remote pinning service returned http error 404: 404 Not Found");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "404 Not Found");
  ASSERT_NE(wrapped.As<Payload>(), nullptr);
  EXPECT_EQ(wrapped.As<Payload>()->code, 404);
  // As matches the payload's exact type; the int inside Payload does not count.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
}

TEST(Error, IsComparesIdentityNotText) {
  static const Error kShared("cid too short");
  Error same_text("cid too short");
  Error copy = kShared;
  EXPECT_TRUE(copy.Is(kShared));
  EXPECT_FALSE(same_text.Is(kShared));
  EXPECT_TRUE(Error::Wrap("decoding", kShared).Is(kShared));
  // A payload and a shared cause on one error: both are found.
  const Error both = Error::WithPayload("gone", Payload{404}, kShared, ErrorCode::kNotFound);
  EXPECT_TRUE(both.Is(kShared));
  ASSERT_NE(both.As<Payload>(), nullptr);
  EXPECT_EQ(both.As<Payload>()->code, 404);
  EXPECT_EQ(both.Code(), ErrorCode::kNotFound);
}

TEST(Error, ErrorfWithWAttachesTheCause) {
  static const Error kCause("bad thing");
  Error e = Errorf("returned delegate is an invalid multiaddr: %w", kCause);
  EXPECT_EQ(e.Text(), "returned delegate is an invalid multiaddr: bad thing");
  EXPECT_TRUE(e.Is(kCause));
  // %v prints the same text as %w, but only %w attaches the cause.
  EXPECT_FALSE(Errorf("no cause %v", kCause).Is(kCause));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    // Fail converts to the error side of Result, so 3 gives "odd: 3" while 4 gives the value 2.
    if (v % 2) return Fail(Sprintf("odd: %d", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Text(), "odd: 3");
}

TEST(Error, AWrappedErrorKeepsItsCausesCodeUnlessGivenItsOwn) {
  const Error root("404 Not Found", ErrorCode::kNotFound);
  EXPECT_EQ(Error("plain").Code(), ErrorCode::kOther);
  EXPECT_EQ(Error::Wrap("status", root).Code(), ErrorCode::kNotFound);
  // Two steps inwards: the Errorf node and the "status" node both hold kOther, so the code comes
  // from root.
  EXPECT_EQ(Errorf("gone: %w", Error::Wrap("status", root)).Code(), ErrorCode::kNotFound);
  EXPECT_EQ(Error::WithPayload("x", Payload{1}, ErrorCode::kQuota).Code(), ErrorCode::kQuota);
  const Error own = Error::WithPayload("late", Payload{2}, ErrorCode::kTimeout);
  EXPECT_EQ(own.Code(), ErrorCode::kTimeout);
  // Converts implicitly through make_error_code, enabled by the is_error_code_enum specialisation.
  const std::error_code ec = ErrorCode::kNotFound;
  EXPECT_EQ(ec.category().name(), std::string_view("varnolt"));
  EXPECT_EQ(ec.message(), "not found");
  EXPECT_TRUE(ec);  // no code stands for success
  EXPECT_EQ(ec, ErrorCode::kNotFound);
  // Goes through the category's default_error_condition.
  EXPECT_TRUE(std::error_code(ErrorCode::kKeyRefused) == std::errc::permission_denied);
}

}  // namespace
}  // namespace varnolt
