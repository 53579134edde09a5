// Push-to-talk and the microphone level.
#include "tolvan/tolvan.h"

namespace tolvan {

void Tolvan::setTransmit(uiterm::Ui&, int) {}
void Tolvan::OnVoiceToggle(uiterm::Ui& ui, uiterm::Key) { setTransmit(ui, 2); }
void Tolvan::CommandMicUp(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 1); }
void Tolvan::CommandMicDown(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 0); }
void Tolvan::CommandTalk(uiterm::Ui& ui, const std::string&) { setTransmit(ui, 2); }
void Tolvan::OnMicVolumeUp(uiterm::Ui&, uiterm::Key) {}
void Tolvan::OnMicVolumeDown(uiterm::Ui&, uiterm::Key) {}
void Tolvan::CommandMicVolUp(uiterm::Ui&, const std::string&) {}
void Tolvan::CommandMicVolDown(uiterm::Ui&, const std::string&) {}

}  // namespace tolvan
