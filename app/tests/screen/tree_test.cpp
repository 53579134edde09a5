// The channel tree on hand-made mirror records (no server): order, loops in
// the parents, the line styles, and the volume steps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tolvan/screen/tree_item.h"

namespace tolvan {
namespace {

using uiterm::Attribute;

quorle::ChannelPtr Chan(uint32_t id, std::string name) {
  auto c = std::make_shared<quorle::Channel>(id);
  c->Name = std::move(name);
  return c;
}
void AddUser(quorle::Channel& c, uint32_t session, std::string name) {
  auto u = std::make_shared<quorle::User>(session);
  u->Name = std::move(name);
  c.Users[session] = u;
}
void AddChild(quorle::Channel& parent, const quorle::ChannelPtr& child) {
  parent.Children[child->ID] = child;
}

// Every line of the tree as the toolkit flattens it: two spaces per level.
std::vector<std::string> Flatten(const uiterm::TreeItemPtr& root) {
  std::vector<std::string> out;
  std::function<void(const uiterm::TreeItemPtr&, int)> walk = [&](const uiterm::TreeItemPtr& item,
                                                                  int level) {
    out.push_back(std::string(2 * level, ' ') + item->String());
    if (const ChannelItem* ch = static_cast<const TreeItem&>(*item).AsChannel())
      for (const auto& c : ch->children) walk(c, level + 1);
  };
  if (root) walk(root, 0);
  return out;
}

TEST(ChannelTree, UsersFirstThenSubChannelsEachSortedAsBytes) {
  auto root = Chan(0, "Root");
  auto a = Chan(1, "A"), b = Chan(2, "b"), z = Chan(3, "\xc3\xa9t\xc3\xa9");
  a->Position = 9;  // positions do not count
  AddChild(*root, b);
  AddChild(*root, z);
  AddChild(*root, a);
  AddUser(*root, 10, "bob");
  AddUser(*root, 11, "Alice");
  AddUser(*root, 12, "_x");
  AddUser(*a, 13, "carol");
  AddUser(*b, 14, "\xff");
  EXPECT_EQ(Flatten(BuildChannelTree(root)),
            (std::vector<std::string>{"#Root", "  Alice", "  _x", "  bob", "  #A", "    carol", "  #b",
                                      "    \xff", "  #\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(BuildChannelTree(nullptr), nullptr);
}

// A hostile server's parents may form loops; every channel is shown once and
// the walk ends.
TEST(ChannelTree, LoopsInTheParentsShowEachChannelOnce) {
  auto root = Chan(0, "Root");
  auto a = Chan(1, "A"), b = Chan(2, "B"), self = Chan(3, "S");
  AddChild(*root, a);
  AddChild(*a, b);
  AddChild(*b, a);     // A under B and B under A
  AddChild(*b, root);  // and the root under B
  AddChild(*root, self);
  AddChild(*self, self);  // its own parent
  AddUser(*b, 5, "u");
  EXPECT_EQ(Flatten(BuildChannelTree(root)),
            (std::vector<std::string>{"#Root", "  #A", "    #B", "      u", "  #S"}));
  for (auto* c : {root.get(), a.get(), b.get(), self.get()}) c->Children.clear();  // frees the loops
  // A long chain is walked whole.
  auto top = Chan(0, "Root");
  auto cur = top;
  for (uint32_t i = 1; i <= 1000; ++i) {
    auto next = Chan(i, "c");
    AddChild(*cur, next);
    cur = next;
  }
  size_t n = 0;
  for (auto item = BuildChannelTree(top); item;) {
    ++n;
    const ChannelItem* ch = static_cast<const TreeItem&>(*item).AsChannel();
    ASSERT_NE(ch, nullptr);
    item = ch->children.empty() ? nullptr : ch->children.front();
  }
  EXPECT_EQ(n, 1001u);
}

TEST(ChannelTree, LineStyles) {
  using namespace uiterm;
  TreeItem user, none;
  ChannelItem channel;
  user.User = std::make_shared<quorle::User>(1);
  user.name = "bob";
  channel.Channel = Chan(0, "Root");
  channel.name = "#Root";
  struct Case {
    const TreeItem* item;
    bool active;
    std::pair<Attribute, Attribute> want;
  } cases[] = {
      {&user, false, {ColorWhite, ColorBlack}},
      {&user, true, {ColorBlack, ColorWhite}},
      {&channel, false, {ColorWhite | AttrBold, ColorBlack}},
      // the bold flag ends up in the background, where it does nothing
      {&channel, true, {ColorBlack, ColorWhite | AttrBold}},
      {&none, false, {ColorWhite, ColorBlack}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.item->TreeItemStyle(ColorWhite, ColorBlack, c.active), c.want)
        << c.item->String() << c.active;
  EXPECT_EQ(none.String(), "");
}

TEST(ChannelTree, VolumeStepsInSinglePrecision) {
  struct Case {
    Volume before;
    float change;
    Volume after;
  } cases[] = {
      // the worked sequence
      {{1, 1.0f}, 0.1f, {2, 1.0f}},
      {{2, 1.0f}, 0.1f, {3, 1.0f}},
      {{3, 1.0f}, 0.1f, {4, 1.0f}},
      {{4, 1.0f}, -0.1f, {2, 1.0f}},  // t * 10 = 11.999999, truncated to 11
      {{2, 1.0f}, -0.1f, {1, 1.0f}},
      {{1, 1.0f}, -0.1f, {1, 0.9f}},
      // t = 1.0499999: t * 10 = 10.5, truncated to 10, so boost stays 1
      {{1, 0.95f}, 0.1f, {1, 1.0f}},
      // never below 0
      {{1, 0.05f}, -0.1f, {1, 0.0f}},
      {{1, 0.1f}, -0.1f, {1, 0.0f}},
      {{1, 0.0f}, -0.1f, {1, 0.0f}},
      {{1, 0.5f}, 0.1f, {1, 0.6f}},
      // a boost that would not fit 16 bits stays at the largest
      {{65535, 1.0f}, 0.1f, {65535, 1.0f}},
  };
  for (const auto& c : cases) {
    const Volume got = StepVolume(c.before, c.change);
    EXPECT_EQ(got.boost, c.after.boost) << c.before.boost << "," << c.before.gain << " " << c.change;
    if (c.after.gain == 0.9f || c.after.gain == 0.6f)
      EXPECT_FLOAT_EQ(got.gain, c.after.gain);
    else
      EXPECT_EQ(got.gain, c.after.gain) << c.before.boost << "," << c.before.gain << " " << c.change;
  }
  // The whole sequence in a row, as the keys do it.
  Volume v{1, 1.0f};
  std::vector<uint16_t> boosts;
  for (float change : {0.1f, 0.1f, 0.1f, -0.1f, -0.1f, -0.1f}) {
    v = StepVolume(v, change);
    boosts.push_back(v.boost);
  }
  EXPECT_EQ(boosts, (std::vector<uint16_t>{2, 3, 4, 2, 1, 1}));
  EXPECT_FLOAT_EQ(v.gain, 0.9f);
}

}  // namespace
}  // namespace tolvan
