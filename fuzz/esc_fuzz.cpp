// Message HTML and the channel tree from hostile bytes. The first byte picks
// the half. esc: the only "<" and ">" left are those around a shown link
// address, and decoding never grows a text by more than the longest
// reference's ratio (6 bytes for 5). The tree: a graph
// of channels whose parent links come from the input (loops, self-parents,
// the root under its own child) gives a finite tree that shows every channel
// at most once and every user once per channel shown.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tolvan/screen/tree_item.h"
#include "tolvan/text/html.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool startsFolded(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

void fuzzEsc(std::string_view in) {
  const std::string plain = tolvan::htmlUnescape(in);
  require(plain.size() * 5 <= in.size() * 6);
  if (in.find('&') == std::string_view::npos) require(plain == in);
  const std::string shown = tolvan::esc(in);
  // The only angle brackets are those around a link's address: one of the
  // schemes shown, and nothing inside that ends or hides it.
  for (size_t i = 0; (i = shown.find_first_of("<>", i)) != std::string::npos;) {
    require(shown[i] == '<');
    const std::string_view rest = std::string_view(shown).substr(i + 1);
    require(startsFolded(rest, "http://") || startsFolded(rest, "https://") || startsFolded(rest, "mailto:"));
    const size_t end = rest.find('>');
    require(end != std::string_view::npos);
    for (char c : rest.substr(0, end)) require(static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '<');
    i += end + 2;
  }
}

void fuzzTree(std::string_view in) {
  // Up to 16 channels; each pair of bytes makes one link or one user.
  std::vector<quorle::ChannelPtr> channels;
  for (uint32_t i = 0; i < 16; ++i) {
    auto c = std::make_shared<quorle::Channel>(i);
    c->Name = std::string(1, static_cast<char>('a' + (i * 7) % 16));
    channels.push_back(c);
  }
  size_t users = 0;
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    const auto a = static_cast<uint8_t>(in[i]);
    const auto b = static_cast<uint8_t>(in[i + 1]);
    auto& from = channels[a & 15];
    if (a & 0x80) {
      auto u = std::make_shared<quorle::User>(static_cast<uint32_t>(i));
      u->Name = std::string(1, static_cast<char>(b));
      from->Users[u->Session] = u;
      ++users;
    } else {
      from->Children[b & 15] = channels[b & 15];
    }
  }
  const auto root = tolvan::BuildChannelTree(channels[0]);
  require(root != nullptr);
  std::unordered_set<const quorle::Channel*> seenChannels;
  size_t seenUsers = 0;
  std::vector<const tolvan::TreeItem*> todo{static_cast<const tolvan::TreeItem*>(root.get())};
  while (!todo.empty()) {
    const auto* item = todo.back();
    todo.pop_back();
    if (const tolvan::ChannelItem* ch = item->AsChannel()) {
      require(ch->Channel != nullptr && item->User == nullptr);
      require(seenChannels.insert(ch->Channel.get()).second);
      require(item->String() == "#" + ch->Channel->Name);
      for (const auto& c : ch->children) todo.push_back(static_cast<const tolvan::TreeItem*>(c.get()));
    } else {
      require(item->User != nullptr);
      ++seenUsers;
    }
  }
  require(seenChannels.size() <= channels.size());
  require(seenUsers <= users);
  // Break the loops the input made, so the records are freed.
  for (auto& c : channels) c->Children.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    fuzzTree(in);
  else
    fuzzEsc(in);
  return 0;
}
