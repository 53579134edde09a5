/*
 * Sorts failed dials by what they mean for certificate trust, and carries a yes/no question from
 * the screen to a saved pin. askTrust fills trustQuestion, and answerTrust and refuseTrust clear
 * it, so it is set only while an answer is awaited. A yes saves the pin in the configuration
 * before TLSConfig takes it and the session connects; a no ends through exitWithError with the
 * stored dial error.
 */
#include "tolvan/trust.h"

#include <fmt/format.h>

#include <cctype>

#include "tolvan/session.h"
#include "tolvan/tolvan.h"

namespace tolvan {

std::vector<std::string> trustQuestionLines(const std::string& address, const std::string& error,
                                            const quorle::PeerCertificate& cert) {
  return {
      fmt::format("The server's certificate is not trusted: {}", error),
      fmt::format("  Subject: {}", cert.Subject),
      fmt::format("  Issuer: {}", cert.Issuer),
      fmt::format("  Valid from {} to {}", cert.NotBefore, cert.NotAfter),
      fmt::format("  SHA-256 fingerprint: {}", quorle::FormatFingerprint(cert.SHA256)),
      fmt::format("Trust this certificate for {}? (y/n)", address),
  };
}

std::string certificateChangedText(const quorle::Fingerprint& pin, const quorle::Fingerprint& got) {
  return fmt::format("tolvan: the server's certificate has changed: expected {}, got {}",
                     quorle::FormatFingerprint(pin), quorle::FormatFingerprint(got));
}

TrustOutcome classifyDialError(const quorle::Error& err, bool pinned) {
  const quorle::CertificateError* c = err.AsCertificate();
  if (c == nullptr) return TrustOutcome::Other;
  if (c->Problem == quorle::CertificateProblem::PinMismatch) return TrustOutcome::Changed;
  // With a pin set, an Untrusted problem falls through to Other, so no question is put.
  if (c->Problem == quorle::CertificateProblem::Untrusted && !pinned) return TrustOutcome::Ask;
  return TrustOutcome::Other;
}

void Tolvan::askTrust(const quorle::Error& err) {
  // Needs an error that carries a certificate, as one classified Ask does; AsCertificate can give
  // null.
  const quorle::CertificateError& c = *err.AsCertificate();
  trustQuestion = TrustQuestion{c.Certificate.SHA256, SafeText(err.Message())};
  const auto lines = trustQuestionLines(Address, err.Message(), c.Certificate);
  for (const auto& line : lines) Log(line);
  UpdateGeneralStatus(lines.back(), true);
  Ui->SetActive("input");
}

bool Tolvan::answerTrust(const std::string& answer) {
  if (!trustQuestion) return false;
  // "Y", "Yes " and the like are what a person types as often as "y".
  const size_t first = answer.find_first_not_of(" \t");
  const size_t last = answer.find_last_not_of(" \t");
  // For " Yes " first is 1 and last is 3, so substr(1, 3) gives "Yes"; blank input gives an empty
  // word, which asks again.
  std::string word = first == std::string::npos ? std::string() : answer.substr(first, last - first + 1);
  // tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "y" || word == "yes") {
    // Copied out because the reset destroys the question holding it.
    const quorle::Fingerprint pin = trustQuestion->fingerprint;
    trustQuestion.reset();
    UserConfig->SetServerPin(Address, pin);
    if (auto saved = UserConfig->SaveConfig(); !saved) {
      exitWithError(saved.error().Message());
      return true;
    }
    TLSConfig.PinnedSHA256 = pin;
    UpdateGeneralStatus(" Idle ", false);
    Log(fmt::format("Pinned the certificate {} for {}", quorle::FormatFingerprint(pin), Address));
    // The connection's input status arrives as posted work, as on a first
    // dial without a question.
    if (session->connect(false)) postFirstLayout();
  } else if (word == "n" || word == "no") {
    refuseTrust();
  } else {
    // trustQuestion stays set, so the next input is again taken as an answer.
    Log(fmt::format("Trust this certificate for {}? (y/n)", Address));
  }
  return true;
}

void Tolvan::refuseTrust() {
  const std::string error = trustQuestion ? trustQuestion->error : std::string();
  trustQuestion.reset();
  exitWithError(error);
}

}  // namespace tolvan
