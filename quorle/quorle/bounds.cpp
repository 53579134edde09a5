/*
 * Cuts a serialized protobuf message down to kMaxListEntries list entries, working on the wire
 * bytes without building message objects. boundListEntries first walks the payload only to count;
 * if nothing is over the limit it returns nullopt, otherwise a second walk under the same rules
 * writes the shortened copy. Walk recurses into sub-messages with one shared allowance, spent in
 * wire order, so the entries that come last are dropped.
 */
#include "quorle/internal/bounds.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

namespace quorle {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One walk over a message's fields. Without an output it only counts; with
// one it copies every field it keeps.
class Walk {
 public:
  explicit Walk(std::string* out) : out_(out) {}
  size_t dropped() const { return dropped_; }

  bool message(const Descriptor& d, std::span<const uint8_t> bytes) {
    CodedInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    for (;;) {
      const int start = in.CurrentPosition();
      const uint32_t tag = in.ReadTag();
      // ReadTag gives 0 both at the end and on a bad tag; only at the true end had the position
      // already reached the size before the read.
      if (tag == 0) return start == static_cast<int>(bytes.size());
      const FieldDescriptor* f =
          d.FindFieldByNumber(static_cast<int>(WireFormatLite::GetTagFieldNumber(tag)));
      const auto wire = WireFormatLite::GetTagWireType(tag);
      if (f != nullptr && f->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        if (!packed(in, tag, *f)) return false;
        continue;
      }
      // A field of the wrong wire type is kept as an unknown one.
      if (f != nullptr &&
          wire != WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(f->type()))) {
        // From here on it is charged as one entry and copied raw, never parsed as the declared
        // type.
        f = nullptr;
      }
      if (f == nullptr || f->is_repeated()) {
        // One entry: an element of a list, or a field the schema does not
        // know (kept by the decoder as a record of its own).
        if (left_ == 0) {
          // A dropped sub-message counts once, whatever it holds, because it is skipped whole.
          ++dropped_;
          if (!WireFormatLite::SkipField(&in, tag)) return false;
          continue;
        }
        --left_;
      }
      if (f != nullptr && f->type() == FieldDescriptor::TYPE_MESSAGE &&
          wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
        uint32_t len = 0;
        if (!in.ReadVarint32(&len)) return false;
        const int at = in.CurrentPosition();
        // Checked before subspan, which requires the length to lie within the span.
        if (len > bytes.size() - static_cast<size_t>(at)) return false;
        const auto sub = bytes.subspan(static_cast<size_t>(at), len);
        if (!in.Skip(static_cast<int>(len))) return false;
        if (out_ == nullptr) {
          if (!message(*f->message_type(), sub)) return false;
          continue;
        }
        std::string inner;
        // The nested walk appends to *out_, so the outer text is parked in inner meanwhile. The
        // second swap restores it and leaves the cut body in inner, whose size is needed before
        // the body can be written.
        std::swap(*out_, inner);
        const bool ok = message(*f->message_type(), sub);
        std::swap(*out_, inner);
        if (!ok) return false;
        putVarint(*out_, tag);
        putVarint(*out_, inner.size());
        *out_ += inner;
        continue;
      }
      if (!WireFormatLite::SkipField(&in, tag)) return false;
      copy(bytes, start, in.CurrentPosition());
    }
  }

 private:
  // A packed list: one field holding many elements.
  bool packed(CodedInputStream& in, uint32_t tag, const FieldDescriptor& f) {
    uint32_t len = 0;
    if (!in.ReadVarint32(&len)) return false;
    const void* data = nullptr;
    int size = 0;
    // An empty list at the very end has no buffer left to point at, yet is valid; any other
    // shortfall means truncated data.
    if (!in.GetDirectBufferPointer(&data, &size) || static_cast<uint32_t>(size) < len) return len == 0;
    const auto* base = static_cast<const uint8_t*>(data);
    CodedInputStream elems(base, static_cast<int>(len));
    const auto type = static_cast<WireFormatLite::FieldType>(f.type());
    const auto elemWire = WireFormatLite::WireTypeForFieldType(type);
    int keptEnd = 0;
    while (elems.CurrentPosition() < static_cast<int>(len)) {
      bool ok = true;
      if (elemWire == WireFormatLite::WIRETYPE_VARINT) {
        uint64_t v = 0;
        ok = elems.ReadVarint64(&v);
      } else if (elemWire == WireFormatLite::WIRETYPE_FIXED32) {
        uint32_t v = 0;
        ok = elems.ReadLittleEndian32(&v);
      } else {
        uint64_t v = 0;
        ok = elems.ReadLittleEndian64(&v);
      }
      if (!ok) return false;
      if (left_ == 0) {
        ++dropped_;
      } else {
        --left_;
        // With two entries left, 01 AC 02 05 ends its elements at 1, 3 and 4: keptEnd stays 3 and
        // one is dropped.
        keptEnd = elems.CurrentPosition();
      }
    }
    in.Skip(static_cast<int>(len));
    // The elements are counted in order, so the kept ones are a prefix.
    if (out_ != nullptr && keptEnd > 0) {
      putVarint(*out_, tag);
      putVarint(*out_, static_cast<uint64_t>(keptEnd));
      out_->append(reinterpret_cast<const char*>(base), static_cast<size_t>(keptEnd));
    }
    return true;
  }

  void copy(std::span<const uint8_t> bytes, int from, int to) {
    if (out_ == nullptr) return;
    out_->append(reinterpret_cast<const char*>(bytes.data()) + from, static_cast<size_t>(to - from));
  }

  std::string* out_;
  // Lives in the object, not in message(), so that every nesting level draws on the same
  // allowance.
  size_t left_ = kMaxListEntries;
  size_t dropped_ = 0;
};

}  // namespace

Result<std::optional<std::string>> boundListEntries(const Descriptor& d, std::span<const uint8_t> payload,
                                                    std::atomic<uint64_t>& dropped) {
  Walk count(nullptr);
  if (!count.message(d, payload)) return Fail(ErrDecode);
  if (count.dropped() == 0) return std::nullopt;
  std::string out;
  out.reserve(payload.size());
  // A fresh Walk starts with the full allowance again, so it drops exactly the entries the first
  // one counted.
  Walk cut(&out);
  if (!cut.message(d, payload)) return Fail(ErrDecode);
  dropped.fetch_add(cut.dropped());
  return out;
}

}  // namespace quorle
