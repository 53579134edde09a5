#pragma once
// Push-to-talk and the microphone level. Loop only.

#include <string>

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

class Talk {
 public:
  // The configuration and the runner (may be null) outlive the part.
  Talk(Session& session, config::Config& userConfig, NotifyRunner* notifier, StatusLine& status)
      : session_(session), userConfig_(userConfig), notifier_(notifier), status_(status) {}

  // mode 1: start transmitting, 0: stop, 2: the other of the two. Starting
  // needs a connection with its stream.
  void setTransmit(uiterm::Ui& ui, int mode);
  bool Transmitting() const { return Tx; }
  // The connection and its stream are gone: so is the transmission.
  void connectionLost();

  // mode as for setTransmit. Muting ends a transmission (the microphone is
  // not captured at all while muted); deafening mutes too and plays nobody.
  // Both are kept across connections and shown on the status line.
  void setMute(int mode);
  void setDeaf(int mode);
  void OnMuteToggle(uiterm::Ui& ui, uiterm::Key key);
  void OnDeafenToggle(uiterm::Ui& ui, uiterm::Key key);
  // The status for the own state when nothing else is to be said: " Deaf ",
  // " Muted ", or " Idle ".
  void showSelfState();

  void OnVoiceToggle(uiterm::Ui& ui, uiterm::Key key);
  void CommandMicUp(uiterm::Ui& ui, const std::string& text);
  void CommandMicDown(uiterm::Ui& ui, const std::string& text);
  void CommandTalk(uiterm::Ui& ui, const std::string& text);

  void OnMicVolumeUp(uiterm::Ui& ui, uiterm::Key key);
  void OnMicVolumeDown(uiterm::Ui& ui, uiterm::Key key);
  void CommandMicVolUp(uiterm::Ui& ui, const std::string& text);
  void CommandMicVolDown(uiterm::Ui& ui, const std::string& text);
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
  // Ends a transmission in progress (muting), telling micdown.
  void endTransmission();

  Session& session_;
  config::Config& userConfig_;
  NotifyRunner* notifier_;
  StatusLine& status_;
  bool Tx = false;
};

}  // namespace tolvan
