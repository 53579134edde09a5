/*
 * Builds the text shown to the user: chat and event lines, status pieces for the input line and
 * voice, and the certificate questions. The functions are formatters from arguments to text,
 * sharing no state and needing no order of calls. Messages received as HTML go through esc and a
 * trim, while the user's own are put in as typed. A message may still hold line feeds after that,
 * and TimestampedLine lays those out.
 */
#include "tolvan/text/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "tolvan/text/html.h"
#include "uiterm/width.h"

namespace tolvan {

namespace {

// Only the "other" type shows the text passed in; the named types have fixed wording and ignore
// it. The view returned may point into `text`, so it must be used while that is alive. A type not
// listed gives an empty reason, and the line then ends after "Permission denied: ".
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
  std::string line = fmt::format("[{:02}:{:02}:{:02}] ", local.tm_hour, local.tm_min, local.tm_sec);
  // A message's own line breaks make lines of the output (the output view
  // starts a display line at each line feed): the first after the stamp,
  // the others indented under the sender, a run of blank ones as one.
  const std::string indent(line.size() + 2, ' ');
  bool first = true;
  bool blank = false;
  // The bound is <= so that an empty text still makes one pass and yields the bare stamp.
  // "a\n\n\nb" becomes the stamp and "a", one blank line, then "b" indented by 13: the stamp's 11
  // characters and 2 more.
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    // The first part is taken even when blank, so whatever follows is still indented below the
    // stamp.
    if (first) {
      line += part;
      first = false;
      continue;
    }
    if (base::utf8::TrimSpace(part).empty()) {
      // A blank line is only remembered here and written once a line with text follows, so blank
      // lines at the end of a message vanish.
      blank = true;
      continue;
    }
    if (blank) line += '\n';
    blank = false;
    line += '\n';
    line += indent;
    line += part;
  }
  return line;
}

std::string MessageLine(std::string_view sender, std::string_view html) {
  // The trim has to come after esc, which itself makes line feeds out of closing paragraph tags
  // and spaces out of "&nbsp;".
  return fmt::format("{}: {}", sender, std::string(base::utf8::TrimSpace(esc(html))));
}

std::string PrivateMessageLine(std::string_view from, std::string_view to, std::string_view html) {
  return fmt::format("pm/{}/{}: {}", from, to, std::string(base::utf8::TrimSpace(esc(html))));
}

// Zero gives an empty string, so the mark disappears instead of reading " 0 new ".
std::string UnreadMark(size_t lines) { return lines == 0 ? std::string() : fmt::format(" {} new ", lines); }

// The typed text does not pass through esc: it is not HTML, and a "<b>" in it has to show as the
// user wrote it.
std::string OwnMessageLine(std::string_view self, std::string_view typed) {
  return fmt::format("{}: {}", self, typed);
}

std::string OwnPrivateMessageLine(std::string_view self, std::string_view to, std::string_view typed) {
  return fmt::format("pm/{}/{}: {}", self, to, typed);
}

// Other leaves the switch and shares the last return with any value outside the enumerators.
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

// Actor and reason are each left out with their joining words when empty: "Kicked by ann: spam",
// "Kicked: spam" or just "Kicked".
std::string RemovedLine(bool banned, std::string_view actor, std::string_view reason) {
  std::string line = banned ? "Banned" : "Kicked";
  if (!actor.empty()) line.append(" by ").append(actor);
  if (!reason.empty()) line.append(": ").append(reason);
  return line;
}

std::string SaveFailedText(std::string_view reason) {
  return fmt::format("cannot save the configuration: {}", reason);
}

std::string ChannelInputStatus(std::string_view channel) { return fmt::format("[{}]", channel); }
std::string UserInputStatus(std::string_view user) { return fmt::format("[@{}]", user); }

std::string ShownInputStatus(std::string_view status) {
  // Cells, not bytes: a name in CJK takes two a character, and a cut never
  // splits a character.
  if (uiterm::TextWidth(status) <= 20) return std::string(status);
  // The cut takes off the closing bracket that ChannelInputStatus and UserInputStatus put at the
  // end, so the suffix supplies it again.
  return std::string(status.substr(0, uiterm::FitWidth(status, 0, 17))) + "...]";
}

std::string NewLinesBelowText(size_t count) {
  return count == 1 ? std::string(" 1 new line below ") : fmt::format(" {} new lines below ", count);
}

std::string MicVolumeText(long percent) { return fmt::format(" Mic {}% ", percent); }

// Each part brings its own leading blank, so leaving out "Tx" or the meter never leaves two blanks
// in a row.
std::string VoiceStatusText(bool continuous, bool sending, std::string_view meter) {
  std::string out = continuous ? " Continuous" : " VAD";
  if (sending) out += " Tx";
  if (!meter.empty()) {
    out += ' ';
    out += meter;
  }
  return out + " ";
}

// Draws -60 to 0 dBFS on ten cells, 6 dB to a cell, with the threshold's mark drawn over the fill.
// A level of -30 fills 30 * 10 / 60 = 5 cells and a threshold of -40 marks cell 200 / 60 = 3,
// which gives "[###|#-----]".
std::string InputMeter(float levelDbfs, float thresholdDbfs) {
  constexpr int kCells = 10;
  constexpr float kLow = -60.0f;
  const auto cell = [&](float db) {
    if (!(db > kLow)) return 0;  // NaN too
    // The cap at 0 keeps a level above full scale at ten cells. The division is on integers and
    // rounds down, so a cell fills only once its 6 dB are reached: -57 gives 30 / 60 = 0.
    return static_cast<int>(std::lround(std::min(db, 0.0f) - kLow) * kCells / static_cast<long>(-kLow));
  };
  const int filled = cell(levelDbfs);
  // A threshold of 0 dBFS comes out as cell 10, one past the last; the clamp keeps its mark inside
  // the brackets.
  const int mark = std::clamp(cell(thresholdDbfs), 0, kCells - 1);
  std::string out = "[";
  for (int i = 0; i < kCells; ++i) out += i == mark ? '|' : i < filled ? '#' : '-';
  return out + "]";
}

std::string NoPushToTalkText(std::string_view mode) {
  return fmt::format("push-to-talk is off (mode {})", mode);
}

// The error and the certificate's details come first, so that the question to answer is the last
// line.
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

// Both fingerprints have the same type, so the compiler does not notice them swapped: the pinned
// one goes first, as "expected". One formatter writes both, which lets the user compare them by
// eye.
std::string CertificateChangedText(const quorle::Fingerprint& pin, const quorle::Fingerprint& got) {
  return fmt::format("tolvan: the server's certificate has changed: expected {}, got {}",
                     quorle::FormatFingerprint(pin), quorle::FormatFingerprint(got));
}

std::string PinnedLine(const quorle::Fingerprint& pin, std::string_view address) {
  return fmt::format("Pinned the certificate {} for {}", quorle::FormatFingerprint(pin), address);
}

std::string RegisteredLine(std::string_view name) {
  return "Registered on the server as " + std::string(name);
}

std::string VoiceTransportLine(const quorle::DatagramFigures& f) {
  // Over the tunnel the ping and loss figures are left out altogether.
  if (f.Transport == quorle::VoiceTransport::Tunnel) return "voice: TLS tunnel";
  // The sum is made in double, and a count of zero gives 0% where the division would give NaN.
  // With 197 good and 3 lost the line says 1.5% lost.
  const double all = static_cast<double>(f.Server.Good) + f.Server.Lost;
  const double lost = all == 0 ? 0 : 100.0 * f.Server.Lost / all;
  return fmt::format("voice: UDP, ping {:.1f} ms, {:.1f}% lost", f.PingAverage, lost);
}

}  // namespace tolvan
