// gmock matchers for the library's errors, in place of get_if() and null checks in every test:
//   EXPECT_THAT(result, IsIngestError<errors::NvApiUserError>(HasErrorCode("BAD")));
//   EXPECT_THAT(error, HasErrorCode("Fatal"));
// Test programs only; pure, any thread.
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <string>
#include <utility>

#include "prod/ingest_error.h"

namespace nv::testing {

template <typename Kind>
class IsIngestErrorMatcher {
 public:
  explicit IsIngestErrorMatcher(::testing::Matcher<const Kind&> inner) : inner_(std::move(inner)) {}

  bool MatchAndExplain(const IngestError& e, ::testing::MatchResultListener* listener) const {
    const Kind* kind = e.get_if<Kind>();
    if (kind == nullptr) {
      *listener << "which is " << e.fmt_debug();
      return false;
    }
    if (inner_.MatchAndExplain(*kind, listener)) return true;
    *listener << " in " << e.fmt_debug();
    return false;
  }
  template <typename T>
  bool MatchAndExplain(const std::expected<T, IngestError>& r,
                       ::testing::MatchResultListener* listener) const {
    if (r.has_value()) {
      *listener << "which holds a value";
      return false;
    }
    return MatchAndExplain(r.error(), listener);
  }

  void DescribeTo(std::ostream* os) const {
    *os << "is (or fails with) an IngestError of kind "
        << ::testing::internal::GetTypeName<Kind>() << " that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an IngestError of kind " << ::testing::internal::GetTypeName<Kind>()
        << " that ";
    inner_.DescribeTo(os);
  }

 private:
  ::testing::Matcher<const Kind&> inner_;
};

// An IngestError, or a Result that failed with one, of kind `Kind` whose value matches `inner`.
template <typename Kind>
auto IsIngestError(::testing::Matcher<const Kind&> inner = ::testing::_) {
  return ::testing::MakePolymorphicMatcher(IsIngestErrorMatcher<Kind>(std::move(inner)));
}

class HasErrorCodeMatcher {
 public:
  explicit HasErrorCodeMatcher(std::string code) : code_(std::move(code)) {}

  // An IngestError: the code of its kind ("Fatal", "NvApiUserError", ...).
  bool MatchAndExplain(const IngestError& e, ::testing::MatchResultListener* listener) const {
    *listener << "whose code is " << e.error_code();
    return e.error_code() == code_;
  }
  // A kind that carries the service's or the engine's own code (`error_code` member).
  template <typename Kind>
    requires requires(const Kind& k) { std::string(k.error_code); }
  bool MatchAndExplain(const Kind& kind, ::testing::MatchResultListener* listener) const {
    *listener << "whose error_code is " << kind.error_code;
    return kind.error_code == code_;
  }

  void DescribeTo(std::ostream* os) const { *os << "has error code " << code_; }
  void DescribeNegationTo(std::ostream* os) const { *os << "has an error code other than " << code_; }

 private:
  std::string code_;
};

// An IngestError of the kind with code `code`, or a kind value whose error_code is `code`.
inline auto HasErrorCode(std::string code) {
  return ::testing::MakePolymorphicMatcher(HasErrorCodeMatcher(std::move(code)));
}

}  // namespace nv::testing
