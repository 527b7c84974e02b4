// The protobuf wire subset: every field read lies inside the input, and varint and bytes fields
// written back read back the same.
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/p2p/pb/pb.h"

namespace pb = talvenor::platform::p2p::pb;
using talvenor::fuzz::AsText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = AsText(data, size);

  std::vector<pb::Field> fields;
  // Set only when Next returns a result that holds no field, the regular end of the input. A read
  // error leaves it false, so the fields read before the error get the bounds check but no round
  // trip.
  bool clean = false;
  pb::Reader reader(in);
  for (;;) {
    auto next = reader.Next();
    if (!next) break;
    if (!next->has_value()) {
      clean = true;
      break;
    }
    const pb::Field& f = **next;
    if (f.type == pb::WireType::kBytes) {
      FUZZ_CHECK(f.bytes.data() >= in.data() &&
                 f.bytes.data() + f.bytes.size() <= in.data() + in.size());
    }
    fields.push_back(f);
  }

  if (clean) {
    pb::Writer w;
    bool writable = true;
    for (const pb::Field& f : fields) {
      if (f.type == pb::WireType::kVarint) {
        w.Varint(f.number, f.varint);
      } else if (f.type == pb::WireType::kBytes) {
        w.Bytes(f.number, f.bytes);
      } else {
        // One field of another wire type skips the whole comparison, since w was not given that
        // field and the two sequences would no longer line up.
        writable = false;
      }
    }
    if (writable) {
      std::string out = w.Take();
      pb::Reader again(out);
      for (const pb::Field& f : fields) {
        auto next = again.Next();
        FUZZ_CHECK(next && next->has_value());
        const pb::Field& g = **next;
        FUZZ_CHECK(g.number == f.number && g.type == f.type);
        FUZZ_CHECK(g.varint == f.varint && g.bytes == f.bytes);
      }
      auto end = again.Next();
      FUZZ_CHECK(end && !end->has_value());
    }
  }

  // This part runs on the raw input even when the field reader failed. ReadVarint moves the view
  // it is given past the varint, so it gets a copy and in.size() stays the full length to compare
  // with.
  std::string_view rest = in;
  if (auto v = pb::ReadVarint(rest)) {
    FUZZ_CHECK(rest.size() < in.size());
    std::string e;
    pb::AppendVarint(e, *v);
    std::string_view ev = e;
    auto back = pb::ReadVarint(ev);
    FUZZ_CHECK(back && *back == *v && ev.empty());
  }
  return 0;
}
