// Chat input and output, and the input status.
#include "tolvan/esc.h"
#include "tolvan/tolvan.h"

namespace tolvan {

void Tolvan::OnTextInput(uiterm::Ui&, uiterm::Textbox&, const std::string&) {}
void Tolvan::AddOutputLine(const std::string&) {}
void Tolvan::AddOutputMessage(const quorle::User*, const std::string&) {}
void Tolvan::AddOutputPrivateMessage(const quorle::User*, const quorle::User&, const std::string&) {}
void Tolvan::SetSelectedUser(quorle::UserPtr) {}
void Tolvan::UpdateInputStatus(const std::string&) {}
std::string Tolvan::GetInputStatus() const { return {}; }
void Tolvan::RefreshInputStatus() {}

}  // namespace tolvan
