/*
 * Sorts a failed dial and a typed answer into small enums without keeping state. Whatever is not
 * recognised lands in Other or Again, so accepting takes an explicit yes.
 */
#include "tolvan/session/trust.h"

#include <cctype>

namespace tolvan {

TrustOutcome classifyDialError(const quorle::Error& err, bool pinned) {
  const quorle::CertificateError* c = err.AsCertificate();
  if (c == nullptr) return TrustOutcome::Other;
  if (c->Problem == quorle::CertificateProblem::PinMismatch) return TrustOutcome::Changed;
  if (c->Problem == quorle::CertificateProblem::Untrusted && !pinned) return TrustOutcome::Ask;
  return TrustOutcome::Other;
}

TrustAnswer readTrustAnswer(std::string_view typed) {
  // "Y", "Yes " and the like are what a person types as often as "y".
  const size_t first = typed.find_first_not_of(" \t");
  // For " Yes " first is 1 and last is 3, keeping three characters. Blank input must skip substr,
  // which throws at npos.
  const size_t last = typed.find_last_not_of(" \t");
  std::string word =
      first == std::string_view::npos ? std::string() : std::string(typed.substr(first, last - first + 1));
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "y" || word == "yes") return TrustAnswer::Yes;
  if (word == "n" || word == "no") return TrustAnswer::No;
  return TrustAnswer::Again;
}

}  // namespace tolvan
