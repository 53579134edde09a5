#include "tolvan/text/lines.h"

#include <fmt/format.h>

#include "tolvan/text/html.h"

namespace tolvan {

namespace {

// The white space Go's TrimSpace takes off: ASCII and the Unicode spaces.
size_t spaceAt(std::string_view s, size_t i, bool backwards) {
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  const char c = backwards ? s[i - 1] : s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : kWide) {
    if (backwards ? s.substr(0, i).ends_with(w) : s.substr(i).starts_with(w)) return w.size();
  }
  return 0;
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    const size_t n = spaceAt(s, b, false);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    const size_t n = spaceAt(s, e, true);
    if (n == 0) break;
    e -= n;
  }
  return std::string(s.substr(b, e - b));
}

std::string_view permissionReason(quorle::PermissionDeniedType type, std::string_view text) {
  switch (type.value) {
    case quorle::PermissionDeniedOther.value:
      return text;
    case quorle::PermissionDeniedPermission.value:
      return "insufficient permissions";
    case quorle::PermissionDeniedSuperUser.value:
      return "cannot modify SuperUser";
    case quorle::PermissionDeniedInvalidChannelName.value:
      return "invalid channel name";
    case quorle::PermissionDeniedTextTooLong.value:
      return "text too long";
    case quorle::PermissionDeniedTemporaryChannel.value:
      return "temporary channel";
    case quorle::PermissionDeniedMissingCertificate.value:
      return "missing certificate";
    case quorle::PermissionDeniedInvalidUserName.value:
      return "invalid user name";
    case quorle::PermissionDeniedChannelFull.value:
      return "channel full";
    case quorle::PermissionDeniedNestingLimit.value:
      return "nesting limit";
    default:
      return {};
  }
}

}  // namespace

std::string TimestampedLine(const std::tm& local, std::string_view text) {
  return fmt::format("[{:02}:{:02}:{:02}] {}", local.tm_hour, local.tm_min, local.tm_sec, text);
}

std::string MessageLine(std::string_view sender, std::string_view html) {
  return fmt::format("{}: {}", sender, trimSpace(esc(html)));
}

std::string PrivateMessageLine(std::string_view from, std::string_view to, std::string_view html) {
  return fmt::format("pm/{}/{}: {}", from, to, trimSpace(esc(html)));
}

std::string_view UserChangeEvent(UserChangeKind kind) {
  switch (kind) {
    case UserChangeKind::Join:
      return "join";
    case UserChangeKind::Leave:
      return "leave";
    case UserChangeKind::Other:
      break;
  }
  return "unknown";
}

std::string UserChangeLine(std::string_view user, UserChangeKind kind, std::string_view channel) {
  std::string_view verb = "unknown";
  if (kind == UserChangeKind::Join) verb = "joined";
  if (kind == UserChangeKind::Leave) verb = "left";
  return fmt::format("{} {} {}", user, verb, channel);
}

std::string PermissionDeniedLine(quorle::PermissionDeniedType type, std::string_view text) {
  return fmt::format("Permission denied: {}", permissionReason(type, text));
}

std::string ConnectedLine(std::string_view address) { return fmt::format("Connected to {}", address); }
std::string WelcomeLine(std::string_view welcome) { return fmt::format("Welcome message: {}", welcome); }

std::string DisconnectedLine(std::string_view reason) {
  return reason.empty() ? std::string("Disconnected") : fmt::format("Disconnected: {}", reason);
}

std::string ConnectingLine(std::string_view address) { return fmt::format("Connecting to {}...", address); }

std::string QuitHint(std::string_view quitKey) {
  if (quitKey.empty()) return "Type /exit to quit";
  return fmt::format("Press {} to quit (or type /exit)", quitKey);
}

std::string RemovedLine(bool banned, std::string_view actor, std::string_view reason) {
  std::string line = banned ? "Banned" : "Kicked";
  if (!actor.empty()) line.append(" by ").append(actor);
  if (!reason.empty()) line.append(": ").append(reason);
  return line;
}

std::string ChannelInputStatus(std::string_view channel) { return fmt::format("[{}]", channel); }
std::string UserInputStatus(std::string_view user) { return fmt::format("[@{}]", user); }

std::string ShownInputStatus(std::string_view status) {
  // A cut character shows as the replacement character.
  if (status.size() <= 20) return std::string(status);
  return std::string(status.substr(0, 17)) + "...]";
}

std::string MicVolumeText(long percent) { return fmt::format(" Mic {}% ", percent); }

std::vector<std::string> TrustQuestionLines(std::string_view address, std::string_view error,
                                            const quorle::PeerCertificate& cert) {
  return {
      fmt::format("The server's certificate is not trusted: {}", error),
      fmt::format("  Subject: {}", cert.Subject),
      fmt::format("  Issuer: {}", cert.Issuer),
      fmt::format("  Valid from {} to {}", cert.NotBefore, cert.NotAfter),
      fmt::format("  SHA-256 fingerprint: {}", quorle::FormatFingerprint(cert.SHA256)),
      TrustQuestionLine(address),
  };
}

std::string TrustQuestionLine(std::string_view address) {
  return fmt::format("Trust this certificate for {}? (y/n)", address);
}

std::string CertificateChangedText(const quorle::Fingerprint& pin, const quorle::Fingerprint& got) {
  return fmt::format("tolvan: the server's certificate has changed: expected {}, got {}",
                     quorle::FormatFingerprint(pin), quorle::FormatFingerprint(got));
}

std::string PinnedLine(const quorle::Fingerprint& pin, std::string_view address) {
  return fmt::format("Pinned the certificate {} for {}", quorle::FormatFingerprint(pin), address);
}

}  // namespace tolvan
