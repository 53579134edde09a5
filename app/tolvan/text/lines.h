#pragma once
// Every line and status text the program shows, made from finished values:
// no I/O, no mirror, no screen. The read task, the session and the screen
// all take their texts from here, so a format lives in one place.

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "quorle/permission.h"
#include "quorle/tls.h"
#include "quorle/transport.h"

namespace tolvan {

// ---- output lines ----

// "[hh:mm:ss] <text>": the time stamp every output line starts with.
std::string TimestampedLine(const std::tm& local, std::string_view text);
// "<sender>: <message>", the message HTML made plain (esc) and trimmed.
std::string MessageLine(std::string_view sender, std::string_view html);
// "pm/<from>/<to>: <message>", the message made plain and trimmed.
std::string PrivateMessageLine(std::string_view from, std::string_view to, std::string_view html);
// The own message's echo: the text exactly as typed (it was sent as HTML
// that renders as typed), "<self>: <typed>" and "pm/<self>/<to>: <typed>".
std::string OwnMessageLine(std::string_view self, std::string_view typed);
std::string OwnPrivateMessageLine(std::string_view self, std::string_view to, std::string_view typed);
// The sender name of a message without a sender (the server itself).
inline constexpr std::string_view kServerName = "Server";

// What a user change in the own channel was: the event name handed to the
// notification command and the verb of the output line.
enum class UserChangeKind { Join, Leave, Other };
std::string_view UserChangeEvent(UserChangeKind kind);  // "join", "leave", "unknown"
// "<user> joined <channel>", "<user> left <channel>", "<user> unknown <channel>".
std::string UserChangeLine(std::string_view user, UserChangeKind kind, std::string_view channel);

// "Permission denied: <reason>", the reason named after the type (the
// server's own text for the "other" type).
std::string PermissionDeniedLine(quorle::PermissionDeniedType type, std::string_view text);

// Which way voice goes, for the profiling page: "voice: TLS tunnel", or
// "voice: UDP, ping <ms> ms, <share>% lost" (the server's count of ours).
std::string VoiceTransportLine(const quorle::DatagramFigures& f);

// "Connected to <address>" and "Welcome message: <text>".
std::string ConnectedLine(std::string_view address);
std::string WelcomeLine(std::string_view welcome);
// "Disconnected", or "Disconnected: <reason>".
std::string DisconnectedLine(std::string_view reason);
// "Connecting to <address>...": the first dial has begun.
std::string ConnectingLine(std::string_view address);
// The server removed the own user: "Kicked by <actor>: <reason>" or
// "Banned by <actor>: <reason>" (without "by" when the server names nobody,
// without the reason when it gives none).
std::string RemovedLine(bool banned, std::string_view actor, std::string_view reason);
// What Ctrl-C shows on the status line: "Press <key> to quit (or type
// /exit)", or only the command when no key is bound.
std::string QuitHint(std::string_view quitKey);
// The reason a connection ended on an error.
inline constexpr std::string_view kConnectionErrorReason = "connection error";

// "Registered on the server as <name>", when the server confirms it.
std::string RegisteredLine(std::string_view name);
// "cannot save the configuration: <reason>", on the output and the status
// line when a save after start-up fails.
std::string SaveFailedText(std::string_view reason);

// ---- the input status (where typed text goes) ----

// "[<channel>]" and "[@<user>]".
std::string ChannelInputStatus(std::string_view channel);
std::string UserInputStatus(std::string_view user);
// The status as shown: at most 20 bytes, a longer one cut to 17 bytes and
// "...]" so the input line keeps most of a narrow terminal.
std::string ShownInputStatus(std::string_view status);

// ---- the general status line ----

inline constexpr std::string_view kIdleStatus = " Idle ";
// The status row's note while the output view is scrolled back.
std::string NewLinesBelowText(size_t count);
inline constexpr std::string_view kTxStatus = " Tx  ";
inline constexpr std::string_view kNoTxWhileDisconnected = "no tx while disconnected";
// " 3 new ": the lines that arrived while the chat was hidden; "" for none.
std::string UnreadMark(size_t lines);
// Muted (deafened too), push-to-talk cannot transmit.
inline constexpr std::string_view kNoTxWhileMuted = "no tx while muted";
inline constexpr std::string_view kMutedStatus = " Muted ";
inline constexpr std::string_view kDeafStatus = " Deaf ";
// " Mic 70% ".
std::string MicVolumeText(long percent);
// The status of voice activation and continuous sending: the mode, whether
// voice is being sent, and the input meter when there is one (" VAD ",
// " VAD Tx ", " VAD [###|-----] ", " Continuous Tx ").
std::string VoiceStatusText(bool continuous, bool sending, std::string_view meter);
// Ten cells of input level from -60 to 0 dBFS, '#' up to the level and '|'
// where the threshold is: "[###|------]".
std::string InputMeter(float levelDbfs, float thresholdDbfs);
// What the talk key shows in a mode without push-to-talk.
std::string NoPushToTalkText(std::string_view mode);

// ---- trust on first use ----

// The lines that show a refused certificate and ask about it, the last one
// being the question.
std::vector<std::string> TrustQuestionLines(std::string_view address, std::string_view error,
                                            const quorle::PeerCertificate& cert);
// "Trust this certificate for <address>? (y/n)".
std::string TrustQuestionLine(std::string_view address);
// "tolvan: the server's certificate has changed: expected <pin>, got <fingerprint>".
std::string CertificateChangedText(const quorle::Fingerprint& pin, const quorle::Fingerprint& got);
// "Pinned the certificate <fingerprint> for <address>".
std::string PinnedLine(const quorle::Fingerprint& pin, std::string_view address);

}  // namespace tolvan
