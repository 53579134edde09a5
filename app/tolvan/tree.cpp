// The channel tree: items, the generator, Enter and the volume keys.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "quorle/client.h"
#include "quorleopenal/stream.h"
#include "tolvan/tolvan.h"
#include "tolvan/tree_item.h"

namespace tolvan {

std::string TreeItem::String() const { return name; }

std::pair<uiterm::Attribute, uiterm::Attribute> TreeItem::TreeItemStyle(uiterm::Attribute fg,
                                                                        uiterm::Attribute bg,
                                                                        bool active) const {
  if (Channel) fg |= uiterm::AttrBold;
  if (active) std::swap(fg, bg);
  return {fg, bg};
}

namespace {

std::shared_ptr<TreeItem> userItem(const quorle::UserPtr& u) {
  auto item = std::make_shared<TreeItem>();
  item->User = u;
  item->name = u->Name;
  return item;
}

// The unchecked casts require both items to be TreeItem, which holds for the lists Builder sorts.
bool byName(const uiterm::TreeItemPtr& a, const uiterm::TreeItemPtr& b) {
  // Both names carry the same prefix ("" or "#"); std::string compares as
  // unsigned bytes.
  return static_cast<const TreeItem&>(*a).name < static_cast<const TreeItem&>(*b).name;
}

// One pass over the channels below a root; seen lasts for that pass, so each build needs a fresh
// Builder.
struct Builder {
  std::unordered_set<const quorle::Channel*> seen;

  std::shared_ptr<TreeItem> channel(const quorle::ChannelPtr& c) {
    auto item = std::make_shared<TreeItem>();
    item->Channel = c;
    item->name = "#" + c->Name;
    // Iterative over the sub-channels so that a deep chain costs heap, not
    // stack: each entry is an item whose children still have to be made.
    std::vector<TreeItem*> todo{item.get()};
    // The root is recorded up front, so a child link leading back to it is dropped.
    seen.insert(c.get());
    while (!todo.empty()) {
      TreeItem* cur = todo.back();
      todo.pop_back();
      std::vector<uiterm::TreeItemPtr> users, subs;
      for (const auto& [_, u] : cur->Channel->Users)
        if (u) users.push_back(userItem(u));
      for (const auto& [_, sub] : cur->Channel->Children) {
        if (!sub || !seen.insert(sub.get()).second) continue;  // shown once, even in a loop
        auto s = std::make_shared<TreeItem>();
        s->Channel = sub;
        s->name = "#" + sub->Name;
        // The raw pointer stays valid after the move below: the item ends up in cur->children,
        // which keeps it alive until its turn comes.
        todo.push_back(s.get());
        subs.push_back(std::move(s));
      }
      std::sort(users.begin(), users.end(), byName);
      std::sort(subs.begin(), subs.end(), byName);
      // Users and sub-channels are sorted apart and then joined, so users come before sub-channels
      // whatever their names.
      cur->children = std::move(users);
      cur->children.insert(cur->children.end(), subs.begin(), subs.end());
    }
    return item;
  }
};

}  // namespace

// Walks the live Users and Children maps, so the caller must keep them from changing meanwhile;
// TreeItemBuild calls it inside Client::Do.
uiterm::TreeItemPtr BuildChannelTree(const quorle::ChannelPtr& root) {
  if (!root) return nullptr;
  return Builder{}.channel(root);
}

Volume StepVolume(Volume v, float change) {
  const float b = static_cast<float>(static_cast<uint16_t>(v.boost - 1)) / 10.0f;
  const float t = (b + v.gain) + change;
  if (t > 1.0f) {
    const float tenfold = t * 10.0f;
    // The cast drops the fraction: a level of 1.05 gives 10 - 9 = 1, so boost stays 1 and the gain
    // stops at 1.0.
    const long boost = static_cast<long>(tenfold) - 9;
    return Volume{static_cast<uint16_t>(std::clamp<long>(boost, 1, std::numeric_limits<uint16_t>::max())),
                  1.0f};
  }
  // Up to 1.0 the gain alone carries the level, and it stops at 0: 0.05 less 0.1 gives 0.
  return Volume{1, std::max(t, 0.0f)};
}

std::vector<uiterm::TreeItemPtr> Tolvan::TreeItemBuild(const uiterm::TreeItemPtr& item) {
  if (item) {
    const auto* t = dynamic_cast<const TreeItem*>(item.get());
    return t ? t->children : std::vector<uiterm::TreeItemPtr>{};
  }
  if (!Client) return {};
  // The whole tree is made in one pass when the toolkit asks for the top
  // level; the deeper requests only hand out what that pass made.
  uiterm::TreeItemPtr root;
  Client->Do([&] {
    auto it = Client->Channels.find(0);
    if (it != Client->Channels.end()) root = BuildChannelTree(it->second);
  });
  // An empty list, not a list holding a null item, when there is no channel 0.
  if (!root) return {};
  return {root};
}

void Tolvan::TreeItemKeyPress(uiterm::Ui& ui, uiterm::Tree&, const uiterm::TreeItemPtr& item,
                              uiterm::Key key) {
  const auto* t = dynamic_cast<const TreeItem*>(item.get());
  if (!t) return;
  if (key == uiterm::KeyEnter) {
    if (t->Channel) {
      quorle::UserPtr self;
      // Self is only copied inside Do; the move request goes out after Do has returned. With no
      // Self the selection is still cleared and the chat still opened.
      if (Client) Client->Do([&] { self = Client->Self; });
      if (self) self->Move(*t->Channel);
      SetSelectedUser(nullptr);
      GotoChat(ui);
    } else if (t->User) {
      // Enter on the user already selected clears the selection.
      SetSelectedUser(t->User == selectedUser ? nullptr : t->User);
      GotoChat(ui);
    }
  }
  // Also reached after Enter, since the volume keys are checked separately. A channel stands for
  // the users directly in it, not those in its sub-channels.
  std::vector<quorle::UserPtr> users;
  if (t->Channel) {
    auto read = [&] {
      for (const auto& [_, u] : t->Channel->Users)
        if (u) users.push_back(u);
    };
    if (Client)
      Client->Do(read);
    else
      read();
  } else if (t->User) {
    users.push_back(t->User);
  }
  if (Hotkeys->VolumeDown && key == *Hotkeys->VolumeDown) changeVolume(users, -0.1f);
  if (Hotkeys->VolumeUp && key == *Hotkeys->VolumeUp) changeVolume(users, 0.1f);
}

void Tolvan::TreeItemCharacter(uiterm::Ui&, uiterm::Tree&, const uiterm::TreeItemPtr&, char32_t) {}

void Tolvan::changeVolume(const std::vector<quorle::UserPtr>& users, float change) {
  for (const auto& u : users) {
    // A user without a playback source (silent since they came) is skipped.
    const std::optional<float> gain = Stream ? Stream->Gain(*u) : std::nullopt;
    if (!gain) continue;
    // The gain comes from the stream and the boost from the user; both are stored back before
    // UpdateConfig is handed the user.
    const Volume next = StepVolume(Volume{u->Boost.load(), *gain}, change);
    u->Boost.store(next.boost);
    u->Volume.store(next.gain);
    (void)Stream->SetGain(*u, next.gain);
    // A user who no longer has a client keeps the new level but gets no configuration update.
    if (auto c = u->GetClient()) c->Do([&] { UserConfig->UpdateConfig(*u); });
  }
  (void)UserConfig->SaveConfig();
}

}  // namespace tolvan
