#pragma once
// The channel tree: the generator, Enter and the volume keys. Loop only.

#include <functional>
#include <vector>

#include "quorle/fwd.h"
#include "uiterm/tree.h"
#include "uiterm/ui.h"

namespace config {
class Config;
}  // namespace config

namespace tolvan {

class Chat;
class ConfigSaver;
class Session;

class ChannelTree {
 public:
  // Enter on a line selects through the chat and then calls gotoChat.
  ChannelTree(Session& session, config::Config& userConfig, ConfigSaver& saver, Chat& chat,
              std::function<void(uiterm::Ui&)> gotoChat)
      : session_(session),
        userConfig_(userConfig),
        saver_(saver),
        chat_(chat),
        gotoChat_(std::move(gotoChat)) {}
  // Colours, the generator and listeners, and the element "tree".
  void initialize(uiterm::Ui& ui);

  // The tree's generator: the whole tree in one pass over the mirror when
  // the toolkit asks for the top level, the children made then afterwards.
  std::vector<uiterm::TreeItemPtr> TreeItemBuild(const uiterm::TreeItemPtr& item);
  void TreeItemKeyPress(uiterm::Ui& ui, uiterm::Tree& tree, const uiterm::TreeItemPtr& item, uiterm::Key key);
  void TreeItemCharacter(uiterm::Ui& ui, uiterm::Tree& tree, const uiterm::TreeItemPtr& item, char32_t ch);
  // One volume step for each of the users that has a playback source; the
  // stored volumes are saved (a failed save is shown, see ConfigSaver).
  void changeVolume(const std::vector<quorle::UserPtr>& users, float change);

  // Rebuilds the tree once the loop has done the work queued so far (on the
  // loop; before initialize, at once).
  void Rebuild();
  uiterm::Tree& Widget() { return UiTree; }

 private:
  Session& session_;
  config::Config& userConfig_;
  ConfigSaver& saver_;
  Chat& chat_;
  std::function<void(uiterm::Ui&)> gotoChat_;
  uiterm::Tree UiTree;
  uiterm::Ui* ui_ = nullptr;
  bool rebuildPending_ = false;
};

}  // namespace tolvan
