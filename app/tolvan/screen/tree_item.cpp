/*
 * Turns a channel and what lies below it into tree lines, and works out how a line draws and where
 * a volume step lands. Builder copies names and marks out of the mirror during its walk, while
 * String adds the talking mark at each draw. Lifetimes rest on shared ownership: a user's line
 * points into its channel's UserLines block, which also owns the set that line reads.
 */
#include "tolvan/screen/tree_item.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace tolvan {

std::string TreeItem::String() const {
  if (!User) return name;
  UserMarks m = marks;
  // Set on the copy, so the stored marks stay as they were built.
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
  if (const ChannelItem* c = AsChannel(); c && c->Channel) fg |= uiterm::AttrBold;
  if (active) std::swap(fg, bg);
  return {fg, bg};
}

std::optional<uint64_t> TreeItem::TreeItemKey() const {
  // The tag above the low 32 bits keeps the two kinds apart: session 5 and channel 5 get different
  // keys.
  if (User) return (uint64_t{1} << 32) | User->Session;
  if (const ChannelItem* c = AsChannel(); c && c->Channel) return (uint64_t{2} << 32) | c->Channel->ID;
  return std::nullopt;
}

namespace {

// A channel's users' lines, in one allocation with the talking set they
// read.
struct UserLines {
  // Owns the set that the lines below reach through a raw pointer, so it must live as long as they
  // do.
  std::shared_ptr<const std::unordered_set<uint32_t>> talking;
  std::vector<TreeItem> lines;
};

bool byName(const uiterm::TreeItemPtr& a, const uiterm::TreeItemPtr& b) {
  // Both names carry the same prefix ("#"); std::string compares as
  // unsigned bytes.
  return static_cast<const ChannelItem&>(*a).name < static_cast<const ChannelItem&>(*b).name;
}

struct Builder {
  std::shared_ptr<const std::unordered_set<uint32_t>> talking;
  std::unordered_set<const quorle::Channel*> seen;

  std::shared_ptr<ChannelItem> channel(const quorle::ChannelPtr& c) {
    auto item = std::make_shared<ChannelItem>();
    item->Channel = c;
    item->name = "#" + c->Name;
    // Iterative over the sub-channels so that a deep chain costs heap, not
    // stack: each entry is an item whose children still have to be made.
    std::vector<ChannelItem*> todo{item.get()};
    // The root counts as seen from the start, so a channel listing it as a child cannot bring it
    // in again.
    seen.insert(c.get());
    while (!todo.empty()) {
      ChannelItem* cur = todo.back();
      todo.pop_back();
      std::vector<uiterm::TreeItemPtr> subs;
      std::shared_ptr<UserLines> users;
      if (!cur->Channel->Users.empty()) {
        users = std::make_shared<UserLines>();
        users->talking = talking;
        users->lines.reserve(cur->Channel->Users.size());
        for (const auto& [_, u] : cur->Channel->Users) {
          if (!u) continue;
          TreeItem& line = users->lines.emplace_back();
          line.User = u;
          line.name = u->Name;
          line.marks = MarksOf(*u);
          line.talking = talking.get();
        }
        // std::string compares as unsigned bytes.
        std::sort(users->lines.begin(), users->lines.end(),
                  [](const TreeItem& a, const TreeItem& b) { return a.name < b.name; });
      }
      for (const auto& [_, sub] : cur->Channel->Children) {
        if (!sub || !seen.insert(sub.get()).second) continue;  // shown once, even in a loop
        auto s = std::make_shared<ChannelItem>();
        s->Channel = sub;
        s->name = "#" + sub->Name;
        // The raw pointer stays valid: moving and sorting subs moves the shared_ptrs, not the
        // items they own.
        todo.push_back(s.get());
        subs.push_back(std::move(s));
      }
      std::sort(subs.begin(), subs.end(), byName);
      // Counts the lines made, not Users, as null entries were skipped.
      const size_t nUsers = users ? users->lines.size() : 0;
      cur->children.reserve(nUsers + subs.size());
      // Each pointer shares ownership of the whole block but points at one line. It is taken after
      // the sort, and lines must not grow or be reordered from here on.
      for (size_t i = 0; i < nUsers; ++i) cur->children.emplace_back(users, &users->lines[i]);
      cur->children.insert(cur->children.end(), std::make_move_iterator(subs.begin()),
                           std::make_move_iterator(subs.end()));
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
  // Joins boost and gain on one scale, each boost above 1 adding 0.1: boost 3 at gain 1 is 1.2.
  const float b = static_cast<float>(static_cast<uint16_t>(v.boost - 1)) / 10.0f;
  const float t = (b + v.gain) + change;
  if (t > 1.0f) {
    const float tenfold = t * 10.0f;
    // The cast drops the fraction: 1.1 gives 11 - 9 = boost 2, while 1.05 gives 10 - 9 = boost 1.
    const long boost = static_cast<long>(tenfold) - 9;
    return Volume{static_cast<uint16_t>(std::clamp<long>(boost, 1, std::numeric_limits<uint16_t>::max())),
                  1.0f};
  }
  return Volume{1, std::max(t, 0.0f)};
}

}  // namespace tolvan
