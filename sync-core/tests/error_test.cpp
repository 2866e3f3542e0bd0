/*
 * Checks the exact texts that errors turn into, which network errors count as timeouts, and how
 * VL_TRY passes a failure up through nested calls.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error/error.hpp"
#include "error/result.hpp"

using error::Error;
using error::TransportError;

namespace {

wire::Problem problem(std::optional<std::string> code, std::string title, std::string detail) {
  wire::Problem p;
  p.code = std::move(code);
  p.title = std::move(title);
  p.detail = std::move(detail);
  return p;
}

// The detail wins over the title, and an empty detail counts as absent. With neither, the colon is
// dropped as well. In the long case the two-byte character fills bytes 200 and 201, so the quote
// stops after 199 bytes, while the size given is that of the whole text: 199 + 2 + 60000 = 60201.
TEST(ErrorText, HttpShowsCodeThenDetailElseTitle) {
  struct Case {
    wire::Problem problem;
    std::string text;
  } cases[] = {
      {problem("no_access", "Forbidden", "you may not write here"), "HTTP 403 no_access: you may not write here"},
      {problem("no_access", "Forbidden", ""), "HTTP 403 no_access: Forbidden"},
      {problem(std::nullopt, "Forbidden", ""), "HTTP 403: Forbidden"},
      {problem(std::nullopt, "", ""), "HTTP 403"},
      // A server's long text is quoted only in part, never cut inside a character.
      {problem(std::nullopt, "", std::string(199, 'd') + "\xc3\xa9" + std::string(60000, 'd')),
       "HTTP 403: " + std::string(199, 'd') + "... (60201 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(TransportError::http(403, c.problem)).to_string(), c.text);
  }
}

// The number given to a state error does not show in its text, and a network error keeps its
// prefix even when the message is empty.
TEST(ErrorText, EveryVariant) {
  EXPECT_EQ(Error::io(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::io_message("short read").to_string(), "short read");
  EXPECT_EQ(Error::state(5, "database is locked").to_string(), "state database: database is locked");
  EXPECT_EQ(Error::invalid("bad namespace Me").to_string(), "bad namespace Me");
  EXPECT_EQ(Error::integrity("blob failed to decrypt").to_string(), "integrity check failed: blob failed to decrypt");
  EXPECT_EQ(Error::pending("a.txt has not been committed yet").to_string(),
            "pending: a.txt has not been committed yet");
  EXPECT_EQ(Error(TransportError::network("")).to_string(), "network error: ");
  EXPECT_EQ(Error(TransportError::protocol("feed: bad JSON")).to_string(), "protocol error: feed: bad JSON");
}

// The match ignores case, but the kind of error is decided first: a protocol or HTTP error is no
// timeout whatever its words or status say.
TEST(TransportError, OnlyNetworkMessagesAboutTimeoutsAreTimeouts) {
  EXPECT_TRUE(TransportError::network("operation TimeOut").is_timeout());
  EXPECT_TRUE(TransportError::network("read Timed Out after 30 s").is_timeout());
  EXPECT_FALSE(TransportError::network("connection reset by peer").is_timeout());
  EXPECT_FALSE(TransportError::protocol("timeout").is_timeout());
  EXPECT_FALSE(TransportError::http(504, problem(std::nullopt, "Gateway Timeout", "timed out")).is_timeout());
}

Result<int> half(int n) {
  if (n % 2) return Error::invalid("odd");
  return n / 2;
}

// VL_TRY gives the value of a good result and otherwise returns the error from this function at
// once.
Result<int> quarter(int n) {
  int h = VL_TRY(half(n));
  return VL_TRY(half(h));
}

// quarter(8) goes 8, 4, 2. quarter(6) passes the first step with 3 and fails in the second, whose
// error must arrive unchanged.
TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "odd");
}

}  // namespace
