/*
 * Reads and writes the protobuf wire format without a schema. Writer puts a key, field number << 3
 * | wire type, before each value. Reader::Next takes one field off the front of its input per call
 * and returns an empty optional at the end, so callers loop until then and stop on an error.
 */
#include "platform/p2p/pb/pb.h"

namespace talvenor::platform::p2p::pb {

void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

Result<uint64_t> ReadVarint(std::string_view& in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size() && i < 10; ++i) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    // Nine bytes fill bits 0 to 62, so the tenth can only add bit 63 and must be 0 or 1.
    if (i == 9 && b > 1) return Error("protobuf: varint overflows 64 bits");
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // The input moves only on success, past exactly the bytes read: ac 02 gives 0x2c + (2 << 7)
      // = 300 and removes two.
      in.remove_prefix(i + 1);
      return value;
    }
  }
  if (in.size() >= 10) return Error("protobuf: varint too long");
  return Error("protobuf: truncated varint");
}

void Writer::Varint(uint32_t field, uint64_t value) {
  AppendVarint(out_, (static_cast<uint64_t>(field) << 3) | 0);
  AppendVarint(out_, value);
}

void Writer::Bytes(uint32_t field, std::string_view value) {
  AppendVarint(out_, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(out_, value.size());
  out_.append(value);
}

Result<std::optional<Field>> Reader::Next() {
  if (in_.empty()) return std::optional<Field>();
  auto key = ReadVarint(in_);
  if (!key) return key.error();
  Field f;
  uint64_t number = *key >> 3;
  if (number == 0 || number > 0x1fffffff) return Error("protobuf: bad field number");
  f.number = static_cast<uint32_t>(number);
  switch (*key & 7) {
    case 0: {
      f.type = WireType::kVarint;
      auto v = ReadVarint(in_);
      if (!v) return v.error();
      f.varint = *v;
      break;
    }
    case 1:
    case 5: {
      size_t n = (*key & 7) == 1 ? 8 : 4;
      if (in_.size() < n) return Error("protobuf: truncated fixed field");
      f.type = n == 8 ? WireType::kFixed64 : WireType::kFixed32;
      for (size_t i = 0; i < n; ++i)
        f.varint |= static_cast<uint64_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
      in_.remove_prefix(n);
      break;
    }
    case 2: {
      f.type = WireType::kBytes;
      auto len = ReadVarint(in_);
      if (!len) return len.error();
      // This check has to come first: substr would quietly shorten the field, and remove_prefix
      // past the end is undefined.
      if (*len > in_.size()) return Error("protobuf: field length past end of message");
      f.bytes = in_.substr(0, *len);
      in_.remove_prefix(*len);
      break;
    }
    default:
      return Error("protobuf: unsupported wire type");
  }
  return std::optional<Field>(f);
}

}  // namespace talvenor::platform::p2p::pb
