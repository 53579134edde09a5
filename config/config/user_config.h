#pragma once
// The configuration file: hot keys, microphone level, audio devices, the
// default server and user name, the notification command, and the playback
// volume of every user whose volume was changed, per server.
//
// Errors never leave this module as exceptions; yaml-cpp's are caught here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/hotkey_config.h"
#include "config/transmission_config.h"
#include "quorle/error.h"
#include "quorle/fwd.h"
#include "quorle/tls.h"

namespace config {

// A user whose playback volume is kept. An entry read from a file that
// leaves a value out gets the value a new entry gets.
struct eUser {
  std::string Username;
  uint16_t Boost = 1;
  float Volume = 1.0f;

  bool operator==(const eUser&) const = default;
};

// A server whose users have stored volumes, keyed by host and port.
struct server {
  std::string Host;
  int Port = 0;
  std::vector<eUser> Users;
  // The pinned certificate: its SHA-256 fingerprint as lower-case hex with
  // colons; empty for none (and then left out of the file).
  std::string Certificate{};

  bool operator==(const server&) const = default;
};

// The document. Every field is absent until the file or the defaults fill
// it; after loading, all are present but the later settings below.
struct exportableConfig {
  std::optional<config::Hotkeys> Hotkeys;
  std::optional<float> MicVolume;
  std::optional<std::string> InputDevice;
  std::optional<std::string> OutputDevice;
  std::optional<std::vector<server>> Servers;
  std::optional<std::string> DefaultServer;
  std::optional<std::string> Username;
  std::optional<std::string> NotifyCommand;
  // Settings that came later. Each stays absent (and out of the file) until
  // a file sets it, so that a file written before them reads and writes
  // back unchanged; the getters of Config give their defaults.
  // Whether output lines are kept in the chat log (default true).
  std::optional<bool> ChatLog;
  // How many lines of a server's log are shown on connecting (default 50).
  std::optional<int> ChatLogHistory;
  // The tree beside the chat on a wide terminal (default false).
  std::optional<bool> WideLayout;
  // Voice only through the TLS connection, never by UDP (default false).
  std::optional<bool> ForceTunnel;
  // The playback device's period in frames at 48 kHz, and how many periods
  // it buffers (default 480, 10 ms, three of them): longer for a machine
  // whose sound falters at the default.
  std::optional<int> PlaybackPeriod;
  std::optional<int> PlaybackPeriods;
  // How the microphone is sent and processed (default push-to-talk).
  std::optional<config::Transmission> Transmission;
  // The PEM file (key and client certificate) the program presents, made
  // on the first start without one (default: none yet).
  std::optional<std::string> Identity;

  bool operator==(const exportableConfig&) const = default;
};

inline constexpr std::string_view kDefaultServer = "localhost:64738";
inline constexpr int kDefaultPort = 64738;
inline constexpr int kDefaultChatLogHistory = 50;
// The most history lines a file may ask for.
inline constexpr int kMaxChatLogHistory = 10000;
// The playback device's period and period count, and the ranges OpenAL Soft
// takes (it would silently clamp anything outside them).
inline constexpr int kDefaultPlaybackPeriod = 480;
inline constexpr int kMinPlaybackPeriod = 64;
inline constexpr int kMaxPlaybackPeriod = 8192;
inline constexpr int kDefaultPlaybackPeriods = 3;
inline constexpr int kMinPlaybackPeriods = 2;
inline constexpr int kMaxPlaybackPeriods = 16;

// A document with every setting at its default.
exportableConfig DefaultConfig();

// Decodes a document strictly over the defaults: an unknown key, a key given
// twice in one mapping, a value of the wrong type and an unknown key name are
// all errors. The error text has one line per problem, each starting with
// "line N: ". Settings the text leaves out keep their defaults.
quorle::Result<exportableConfig> DecodeConfig(std::string_view text);
// The document as YAML, keys in the order of the fields above.
quorle::Result<std::string> EncodeConfig(const exportableConfig& c);

// The message the program prints (followed by a line feed) for a file that
// cannot be decoded: "Error parsing \"<path>\".\n<error text>".
std::string ParseErrorMessage(std::string_view path, const quorle::Error& err);

namespace detail {
struct StoredUsers;
}  // namespace detail

// The configuration object. One lives for the whole run.
//
// Threads: UpdateUser runs on the protocol's read task, UpdateConfig,
// SetMicVolume and SaveConfig on the UI loop. The document is guarded by a
// mutex, so a save always writes a whole state, never one half way through an
// update. The hot keys, devices, default server, user name and notification
// command are set by loading (and SetDefaultServer at start-up) and only read
// after that.
struct HostPort;

class Config {
 public:
  // fn is the path already expanded. The document starts with every default.
  explicit Config(std::string fn);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Reads the file into a fresh document with defaults. A missing file or a
  // directory leaves the defaults. A file that exists but cannot be read (or
  // whose status cannot be examined) also leaves the defaults, and then every
  // SaveConfig fails instead of replacing it. The error is the decoder's
  // (see DecodeConfig); after one, saves fail too. Start-up only.
  quorle::Status LoadConfig();
  // Writes the whole document (see detail::WriteFileAtomic for how).
  quorle::Status SaveConfig();

  // The configuration's own binding record; it does not change after
  // loading, so the reference can be kept.
  const config::Hotkeys& GetHotkeys() const { return *config_.Hotkeys; }
  std::string GetNotifyCommand() const;
  std::string GetInputDevice() const;
  std::string GetOutputDevice() const;
  std::string GetDefaultServer() const;
  std::string GetUsername() const;
  float GetMicVolume() const;
  // The file's transmission setting, or the defaults (push-to-talk).
  config::Transmission GetTransmission() const;
  void SetMicVolume(float v);
  // Replaces the default server (the start-up's port completion). Start-up
  // only, before another thread uses this object.
  void SetDefaultServer(std::string address);
  // The later settings, with their defaults when the file leaves them out.
  bool GetChatLog() const;
  int GetChatLogHistory() const;
  bool GetWideLayout() const;
  bool GetForceTunnel() const;
  int GetPlaybackPeriod() const;
  int GetPlaybackPeriods() const;
  // The identity file ("" for none yet), and setting it (start-up only;
  // does not save).
  std::string GetIdentity() const;
  void SetIdentity(std::string path);

  // Applies the stored boost and volume to a user of a connection; a user
  // without an entry gets boost 1 and volume 1, and no entry (so the file
  // does not grow with every user seen); a stored boost of 0 is applied as
  // 1. A user without a client is left alone. Reads u.Name: call it where the client's state
  // may be read (a listener, or inside Client::Do).
  void UpdateUser(quorle::User& u);
  // Stores a user's current boost and volume, creating the entry if needed.
  // Does not save. A user without a client (already removed) is ignored.
  // Reads u.Name under the same rule as UpdateUser.
  void UpdateConfig(const quorle::User& u);

  // The pinned certificate of the server at this address, if any.
  std::optional<quorle::Fingerprint> ServerPin(std::string_view address) const;
  // Pins the certificate for the server at this address (creating its
  // entry). Does not save.
  void SetServerPin(std::string_view address, const quorle::Fingerprint& pin);

  // A copy of the whole document.
  exportableConfig Snapshot() const;
  const std::string& Path() const { return fn_; }

 private:
  // The tests reach the two steps below through it (stored_users.h).
  friend struct detail::StoredUsers;
  // What UpdateUser and UpdateConfig do once the address and name are known.
  void applyStored(std::string_view address, const std::string& name, std::atomic<uint16_t>& boost,
                   std::atomic<float>& volume);
  void storeCurrent(std::string_view address, const std::string& name, uint16_t boost, float volume);
  // findUser through an index of each server's names: every user who
  // joins is looked up, and a walk of the list made a big server's
  // synchronisation quadratic (100,000 users: minutes). userEntry adds the
  // entry when there is none (a volume was changed); storedEntry only
  // looks (a user joined), so the file holds the users whose settings were
  // changed, not every user ever seen.
  eUser& userEntry(const HostPort& key, const std::string& name);
  const eUser* storedEntry(const HostPort& key, const std::string& name);

  const std::string fn_;
  // Guards config_ and keep_.
  mutable std::mutex mu_;
  // Held for a whole save, so that two saves cannot share the temporary file.
  std::mutex saveMu_;
  exportableConfig config_;
  // Per server ("host" NUL "port"): the first entry of each name among the
  // first `indexed` entries of its user list, which only ever grows.
  struct UserIndex {
    std::unordered_map<std::string, size_t> at;
    size_t indexed = 0;
  };
  std::unordered_map<std::string, UserIndex> userIndex_;
  // A server's entry and its index brought up to date; with add false,
  // both null when the document has no such server (none is added).
  struct Indexed {
    server* s = nullptr;
    UserIndex* index = nullptr;
  };
  Indexed indexOf(const HostPort& key, bool add);
  // Why the file on disk must not be replaced, when it must not.
  std::optional<quorle::Error> keep_;
};

// Expands the path, then loads the file. On failure the error's text is the
// whole message for standard error (without the final line feed): the
// ParseErrorMessage text for a file that cannot be decoded, or the home
// directory lookup's text. The program prints it and exits with status 1.
quorle::Result<std::unique_ptr<Config>> NewConfig(std::string_view path);

// Writes a file of the user's own (the identity beside the configuration)
// the way the configuration is written: atomically, mode 0600.
quorle::Status WritePrivateFile(const std::string& path, std::string_view data);

// The current user's home directory from the user database (not $HOME).
quorle::Result<std::string> homeDirectory();
// If the path begins with "~/" or contains "$HOME", its first "$HOME" (or,
// without one, its first "~") is replaced by the home directory; any other
// path is returned unchanged.
quorle::Result<std::string> resolvePath(std::string_view path);
quorle::Result<std::string> resolvePath(std::string_view path,
                                        const std::function<quorle::Result<std::string>()>& home);

// The key of a server address. "host:port" with a decimal port gives host
// and port (anything after a second colon is ignored); "[literal]:port"
// gives the literal without its brackets, and "[literal]" alone the literal
// with the default port. Any other address is kept whole as the host, with
// the default port: "example.org", an IPv6 literal without brackets,
// "host:abc". Two spellings of one server stay two servers.
struct HostPort {
  std::string Host;
  int Port = 0;

  bool operator==(const HostPort&) const = default;
};
HostPort makeHostPort(std::string_view address);

// Where the first server with exactly this host and port stands, if any.
std::optional<size_t> serverIndex(const std::vector<server>& servers, const HostPort& key);
// The first server with exactly this host and port, appended if there is
// none. The reference is valid until the list next grows.
server& findServer(std::vector<server>& servers, const HostPort& key);
// The first user of the server with exactly this name, appended with boost 1
// and volume 1 if there is none. The name counts as it reads back from the
// file: in a name the file must quote, invalid UTF-8 and the Unicode
// noncharacters become U+FFFD.
eUser& findUser(server& s, const std::string& name);

}  // namespace config
