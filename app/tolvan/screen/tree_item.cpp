#include "tolvan/screen/tree_item.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tolvan {

std::string TreeItem::String() const {
  if (!User) return name;
  UserMarks m = marks;
  m.talking = talking && talking->contains(User->Session);
  return WithMarks(name, m);
}

UserMarks MarksOf(const quorle::User& u) {
  UserMarks m;
  m.muted = u.Muted;
  m.selfMuted = u.SelfMuted;
  m.deafened = u.Deafened;
  m.selfDeafened = u.SelfDeafened;
  m.suppressed = u.Suppressed;
  m.prioritySpeaker = u.PrioritySpeaker;
  m.recording = u.Recording;
  return m;
}

std::pair<uiterm::Attribute, uiterm::Attribute> TreeItem::TreeItemStyle(uiterm::Attribute fg,
                                                                        uiterm::Attribute bg,
                                                                        bool active) const {
  if (Channel) fg |= uiterm::AttrBold;
  if (active) std::swap(fg, bg);
  return {fg, bg};
}

std::optional<uint64_t> TreeItem::TreeItemKey() const {
  if (User) return (uint64_t{1} << 32) | User->Session;
  if (Channel) return (uint64_t{2} << 32) | Channel->ID;
  return std::nullopt;
}

namespace {

std::shared_ptr<TreeItem> userItem(const quorle::UserPtr& u,
                                   const std::shared_ptr<const std::unordered_set<uint32_t>>& talking) {
  auto item = std::make_shared<TreeItem>();
  item->User = u;
  item->name = u->Name;
  item->marks = MarksOf(*u);
  item->talking = talking;
  return item;
}

bool byName(const uiterm::TreeItemPtr& a, const uiterm::TreeItemPtr& b) {
  // Both names carry the same prefix ("" or "#"); std::string compares as
  // unsigned bytes.
  return static_cast<const TreeItem&>(*a).name < static_cast<const TreeItem&>(*b).name;
}

struct Builder {
  std::shared_ptr<const std::unordered_set<uint32_t>> talking;
  std::unordered_set<const quorle::Channel*> seen;

  std::shared_ptr<TreeItem> channel(const quorle::ChannelPtr& c) {
    auto item = std::make_shared<TreeItem>();
    item->Channel = c;
    item->name = "#" + c->Name;
    // Iterative over the sub-channels so that a deep chain costs heap, not
    // stack: each entry is an item whose children still have to be made.
    std::vector<TreeItem*> todo{item.get()};
    seen.insert(c.get());
    while (!todo.empty()) {
      TreeItem* cur = todo.back();
      todo.pop_back();
      std::vector<uiterm::TreeItemPtr> users, subs;
      for (const auto& [_, u] : cur->Channel->Users)
        if (u) users.push_back(userItem(u, talking));
      for (const auto& [_, sub] : cur->Channel->Children) {
        if (!sub || !seen.insert(sub.get()).second) continue;  // shown once, even in a loop
        auto s = std::make_shared<TreeItem>();
        s->Channel = sub;
        s->name = "#" + sub->Name;
        todo.push_back(s.get());
        subs.push_back(std::move(s));
      }
      std::sort(users.begin(), users.end(), byName);
      std::sort(subs.begin(), subs.end(), byName);
      cur->children = std::move(users);
      cur->children.insert(cur->children.end(), subs.begin(), subs.end());
    }
    return item;
  }
};

}  // namespace

uiterm::TreeItemPtr BuildChannelTree(const quorle::ChannelPtr& root,
                                     std::shared_ptr<const std::unordered_set<uint32_t>> talking) {
  if (!root) return nullptr;
  return Builder{std::move(talking), {}}.channel(root);
}

Volume StepVolume(Volume v, float change) {
  const float b = static_cast<float>(static_cast<uint16_t>(v.boost - 1)) / 10.0f;
  const float t = (b + v.gain) + change;
  if (t > 1.0f) {
    const float tenfold = t * 10.0f;
    const long boost = static_cast<long>(tenfold) - 9;
    return Volume{static_cast<uint16_t>(std::clamp<long>(boost, 1, std::numeric_limits<uint16_t>::max())),
                  1.0f};
  }
  return Volume{1, std::max(t, 0.0f)};
}

}  // namespace tolvan
