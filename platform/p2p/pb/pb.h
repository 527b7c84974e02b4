// The subset of the protobuf wire format that libp2p messages use: varint and length-delimited
// fields (proto2/proto3 alike). Decoding never trusts a length it has not checked against the
// input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace talvenor::platform::p2p::pb {

enum class WireType : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Builds one message by appending fields in the order given.
class Writer {
 public:
  void Varint(uint32_t field, uint64_t value);
  void Bytes(uint32_t field, std::string_view value);
  const std::string& data() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

struct Field {
  uint32_t number = 0;
  WireType type = WireType::kVarint;
  uint64_t varint = 0;     // kVarint, kFixed64, kFixed32
  std::string_view bytes;  // kBytes: a view into the reader's input
};

// Walks the fields of one message. Unknown fields are the caller's to skip (every wire type is
// understood, so skipping is just ignoring the returned field).
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  // The next field, std::nullopt at the clean end of input, or an error on malformed input.
  Result<std::optional<Field>> Next();

 private:
  std::string_view in_;
};

// Protobuf base-128 varint (up to 10 bytes for 64 bits). Appends to out.
void AppendVarint(std::string& out, uint64_t value);
// Reads one varint from the front of in and advances it; an error for a truncated or overlong one.
Result<uint64_t> ReadVarint(std::string_view& in);

}  // namespace talvenor::platform::p2p::pb
