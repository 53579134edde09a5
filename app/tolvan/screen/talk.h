#pragma once
// Push-to-talk and the microphone level. Loop only.

#include <cstdint>
#include <functional>
#include <string>

#include "config/transmission_config.h"
#include "uiterm/keys.h"
#include "uiterm/ui.h"

namespace config {
class Config;
struct Hotkeys;
}  // namespace config

namespace tolvan {

class NotifyRunner;
class Session;
class StatusLine;

// The transmission mode too: push-to-talk (the talk key and commands),
// voice activation or continuous sending (a capture that runs while the
// connection's stream is there, started and stopped by the mode).
class Talk {
 public:
  // Runs work on the loop's thread later; callable from any thread (the
  // stream's capture task tells through it).
  using Post = std::function<void(std::function<void()>)>;
  // The configuration and the runner (may be null) outlive the part.
  Talk(Session& session, config::Config& userConfig, NotifyRunner* notifier, StatusLine& status, Post post);

  // mode 1: start transmitting, 0: stop, 2: the other of the two. Starting
  // needs a connection with its stream, and push-to-talk as the mode.
  void setTransmit(uiterm::Ui& ui, int mode);
  bool Transmitting() const { return Tx; }
  // The connection and its stream are gone: so is the transmission.
  void connectionLost();
  // A new stream: the microphone level, the pipeline's settings, and the
  // mode's capture when the mode has one.
  void streamReady();

  // Ends what the mode now does (a push-to-talk transmission included) and
  // starts what the new one does.
  void setMode(config::TransmitMode mode);
  config::TransmitMode Mode() const { return mode_; }
  // Voice activation is sending (or continuous sending runs).
  bool VoiceSending() const { return sending_; }
  void OnToggleMode(uiterm::Ui& ui, uiterm::Key key);

  // mode as for setTransmit. Muting ends a transmission (the microphone is
  // not captured at all while muted); deafening mutes too and plays nobody.
  // Both are kept across connections and shown on the status line.
  void setMute(int mode);
  void setDeaf(int mode);
  void OnMuteToggle(uiterm::Ui& ui, uiterm::Key key);
  void OnDeafenToggle(uiterm::Ui& ui, uiterm::Key key);
  // The status for the own state when nothing else is to be said: " Deaf ",
  // " Muted ", the mode's status (" VAD ...", " Continuous Tx "), or " Idle ".
  void showSelfState();

  void OnVoiceToggle(uiterm::Ui& ui, uiterm::Key key);

  void OnMicVolumeUp(uiterm::Ui& ui, uiterm::Key key);
  void OnMicVolumeDown(uiterm::Ui& ui, uiterm::Key key);
  // One step of the microphone level keys and commands.
  static constexpr float kMicVolumeStep = 0.1f;
  // A step of the microphone level (relative, kept to 0..1), stored in the
  // configuration and shown on the status line.
  void changeMicVolume(float step);
  // The status text of a level: " Mic 70% ".
  static std::string MicVolumeText(float level);
  // The configured level on the current stream; called for each new one.
  void applyMicVolume();
  // The bound micvolumeup and micvolumedown keys (the "micvolup" and
  // "micvoldown" commands are in the command table).
  void addMicVolumeListeners(uiterm::Ui& ui, const config::Hotkeys& keys);

 private:
  void notify(std::string event, std::string what);
  // The mode's capture, when the mode has one and a stream is there.
  void startModeCapture();
  void stopModeCapture();
  // What the capture task told, on the loop; a capture other than the
  // current one (generation) is over and ignored.
  void voiceSending(uint64_t generation, bool on);
  void inputLevel(uint64_t generation, float dbfs);
  // Ends a transmission in progress and the mode's capture (muting, a new
  // mode), telling micdown for what was being sent.
  void endTransmission();

  Session& session_;
  config::Config& userConfig_;
  NotifyRunner* notifier_;
  StatusLine& status_;
  Post post_;
  bool Tx = false;
  const config::Transmission transmission_;
  config::TransmitMode mode_;
  bool modeCapture_ = false;
  bool sending_ = false;
  uint64_t generation_ = 0;
  std::string meter_;
};

}  // namespace tolvan
