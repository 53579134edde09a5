#pragma once
// Trust on first use of a server's certificate: what a failed dial means for
// it and what a typed answer says. Pure; the texts are in text/lines.h.

#include <string>
#include <string_view>

#include "quorle/error.h"
#include "quorle/tls.h"

namespace tolvan {

// A question waiting for the user's answer.
struct TrustQuestion {
  quorle::Fingerprint fingerprint{};
  // What the program ends with when the answer is no.
  std::string error;
};

// What a failed dial means for the trust decision.
enum class TrustOutcome {
  Other,    // not about the certificate, or not one a user may accept
  Ask,      // only trust was in question and there is no pin: ask
  Changed,  // the pinned certificate was not the one presented
};
TrustOutcome classifyDialError(const quorle::Error& err, bool pinned);

// A typed answer to the question: "y"/"yes" and "n"/"no" in any case with
// spaces or tabs around them; anything else asks again.
enum class TrustAnswer { Yes, No, Again };
TrustAnswer readTrustAnswer(std::string_view typed);

}  // namespace tolvan
