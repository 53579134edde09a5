// The trust decisions without a server: what a failed dial means, and what
// a typed answer says.
#include <gtest/gtest.h>

#include <string>

#include "tolvan/session/trust.h"

namespace tolvan {
namespace {

TEST(TrustAnswer, YesAndNoInAnyCaseWithBlanksAroundAnythingElseAsksAgain) {
  struct Case {
    std::string typed;
    TrustAnswer want;
  };
  const Case cases[] = {
      {"y", TrustAnswer::Yes},
      {"Y", TrustAnswer::Yes},
      {"yes", TrustAnswer::Yes},
      {"YeS", TrustAnswer::Yes},
      {" \ty \t", TrustAnswer::Yes},
      {"n", TrustAnswer::No},
      {"NO", TrustAnswer::No},
      {"\tno ", TrustAnswer::No},
      {"", TrustAnswer::Again},
      {"   ", TrustAnswer::Again},
      {"ye", TrustAnswer::Again},
      {"yess", TrustAnswer::Again},
      {"y y", TrustAnswer::Again},
      {"nope", TrustAnswer::Again},
      {"\ny", TrustAnswer::Again},
      {"y\n", TrustAnswer::Again},
      {std::string("y\0", 2), TrustAnswer::Again},
      // Only ASCII letters fold: a full-width y is not an answer.
      {"\xef\xbd\x99", TrustAnswer::Again},
  };
  for (const auto& c : cases) EXPECT_EQ(readTrustAnswer(c.typed), c.want) << testing::PrintToString(c.typed);
}

TEST(TrustAnswer, OnlyAnUntrustedCertificateWithoutAPinIsAskedAbout) {
  auto certError = [](quorle::CertificateProblem p) {
    return quorle::Error("certificate refused", quorle::CertificateError{p, {}});
  };
  struct Case {
    quorle::Error err;
    bool pinned;
    TrustOutcome want;
  };
  const Case cases[] = {
      {certError(quorle::CertificateProblem::Untrusted), false, TrustOutcome::Ask},
      // With a pin the library checks the fingerprint only; untrusted then
      // is not a question.
      {certError(quorle::CertificateProblem::Untrusted), true, TrustOutcome::Other},
      {certError(quorle::CertificateProblem::PinMismatch), true, TrustOutcome::Changed},
      {certError(quorle::CertificateProblem::PinMismatch), false, TrustOutcome::Changed},
      // An invalid certificate (expired, wrong host) is never accepted by a user.
      {certError(quorle::CertificateProblem::Invalid), false, TrustOutcome::Other},
      {quorle::Error("connection refused"), false, TrustOutcome::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classifyDialError(c.err, c.pinned), c.want) << c.err.Message() << " pinned " << c.pinned;
}

}  // namespace
}  // namespace tolvan
