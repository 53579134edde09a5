#include "tolvan/screen/tree.h"

#include "config/user_config.h"
#include "quorle/client.h"
#include "quorleopenal/stream.h"
#include "tolvan/screen/chat.h"
#include "tolvan/screen/save.h"
#include "tolvan/screen/tree_item.h"
#include "tolvan/session/session.h"

namespace tolvan {

void ChannelTree::initialize(uiterm::Ui& ui) {
  using namespace uiterm;
  ui_ = &ui;
  UiTree.SetFg(ColorWhite);
  UiTree.SetBg(ColorBlack);
  UiTree.SetGenerator([this](const TreeItemPtr& item) { return TreeItemBuild(item); });
  UiTree.SetKeyListener([this](uiterm::Ui& u, Tree& tree, const TreeItemPtr& item, Key key) {
    TreeItemKeyPress(u, tree, item, key);
  });
  UiTree.SetCharacterListener([this](uiterm::Ui& u, Tree& tree, const TreeItemPtr& item, char32_t ch) {
    TreeItemCharacter(u, tree, item, ch);
  });
  // Adding fails only for a name taken already; the screen's are fixed.
  (void)ui.Add("tree", UiTree);
}

void ChannelTree::Rebuild() {
  if (!ui_) {
    UiTree.Rebuild();
    return;
  }
  // A big server's changes come in floods (thousands a second), each asking
  // for the whole tree again: one rebuild after the work queued so far
  // stands for all of them, so the cost is no longer the number of changes
  // times the size of the tree, and keys keep their turns of the loop.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  ui_->Post([this](uiterm::Ui&) {
    rebuildPending_ = false;
    UiTree.Rebuild();
  });
}

std::vector<uiterm::TreeItemPtr> ChannelTree::TreeItemBuild(const uiterm::TreeItemPtr& item) {
  if (item) {
    const auto* c = dynamic_cast<const ChannelItem*>(item.get());
    return c ? c->children : std::vector<uiterm::TreeItemPtr>{};
  }
  const quorle::ClientPtr& client = session_.Client();
  if (!client) return {};
  // The whole tree is made in one pass when the toolkit asks for the top
  // level; the deeper requests only hand out what that pass made.
  uiterm::TreeItemPtr root;
  client->Do([&] {
    auto it = client->Channels.find(0);
    if (it != client->Channels.end()) root = BuildChannelTree(it->second, session_.Talking());
  });
  if (!root) return {};
  return {root};
}

void ChannelTree::TreeItemKeyPress(uiterm::Ui& ui, uiterm::Tree&, const uiterm::TreeItemPtr& item,
                                   uiterm::Key key) {
  const auto* t = dynamic_cast<const TreeItem*>(item.get());
  if (!t) return;
  const quorle::Channel* channel = t->AsChannel() ? t->AsChannel()->Channel.get() : nullptr;
  const quorle::ClientPtr& client = session_.Client();
  if (key == uiterm::KeyEnter) {
    if (channel) {
      quorle::UserPtr self;
      if (client) client->Do([&] { self = client->Self; });
      if (self) self->Move(*channel);
      chat_.SetSelectedUser(nullptr);
      gotoChat_(ui);
    } else if (t->User) {
      chat_.SetSelectedUser(t->User == chat_.SelectedUser() ? nullptr : t->User);
      gotoChat_(ui);
    }
  }
  std::vector<quorle::UserPtr> users;
  if (channel) {
    auto read = [&] {
      for (const auto& [_, u] : channel->Users)
        if (u) users.push_back(u);
    };
    if (client)
      client->Do(read);
    else
      read();
  } else if (t->User) {
    users.push_back(t->User);
  }
  const config::Hotkeys& keys = userConfig_.GetHotkeys();
  if (keys.VolumeDown && key == *keys.VolumeDown) changeVolume(users, -0.1f);
  if (keys.VolumeUp && key == *keys.VolumeUp) changeVolume(users, 0.1f);
}

void ChannelTree::TreeItemCharacter(uiterm::Ui&, uiterm::Tree&, const uiterm::TreeItemPtr&, char32_t) {}

void ChannelTree::changeVolume(const std::vector<quorle::UserPtr>& users, float change) {
  const auto& stream = session_.Stream();
  for (const auto& u : users) {
    // A user without a playback source (silent since they came) is skipped.
    const std::optional<float> gain = stream ? stream->Gain(*u) : std::nullopt;
    if (!gain) continue;
    const Volume next = StepVolume(Volume{u->Boost.load(), *gain}, change);
    u->Boost.store(next.boost);
    u->Volume.store(next.gain);
    // Refused only for a user without a source, and Gain just found one;
    // should the source have gone meanwhile, the stored volume still holds
    // and the next source starts at it.
    (void)stream->SetGain(*u, next.gain);
    if (auto c = u->GetClient()) c->Do([&] { userConfig_.UpdateConfig(*u); });
  }
  saver_.save();
}

}  // namespace tolvan
