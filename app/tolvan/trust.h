#pragma once
// Trust on first use of a server's certificate: the question shown when the
// first dial meets a certificate nobody vouches for, and the texts of a
// pinned certificate that changed.

#include <optional>
#include <string>
#include <vector>

#include "quorle/error.h"
#include "quorle/tls.h"

namespace tolvan {

// A question waiting for the user's answer.
struct TrustQuestion {
  quorle::Fingerprint fingerprint{};
  // What the program ends with when the answer is no.
  std::string error;
};

// The lines that show a refused certificate and ask about it, the last one
// being the question.
std::vector<std::string> trustQuestionLines(const std::string& address, const std::string& error,
                                            const quorle::PeerCertificate& cert);
// "tolvan: the server's certificate has changed: expected <pin>, got <fingerprint>".
std::string certificateChangedText(const quorle::Fingerprint& pin, const quorle::Fingerprint& got);

// What a failed dial means for the trust decision.
enum class TrustOutcome {
  Other,    // not about the certificate, or not one a user may accept
  Ask,      // only trust was in question and there is no pin: ask
  Changed,  // the pinned certificate was not the one presented
};
TrustOutcome classifyDialError(const quorle::Error& err, bool pinned);

}  // namespace tolvan
