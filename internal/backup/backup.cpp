/*
 * Stores one backup per owner key and answers the upload and fetch requests for it. An upload is
 * parsed, decoded, checked for size and verified against the session's key before PutIfNewer
 * compares timestamps and writes, both in one transaction. A fetch verifies its own signature
 * before it reads. EncodeRecord and DecodeRecord fix the stored bytes, while UploadInput and
 * FetchInput fix the signed bytes under different domains, so a signature for one request does not
 * fit the other. The Store methods need the bucket that NewStore creates.
 */
#include "internal/backup/backup.h"

#include "internal/crypto/crypto.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::backup {

namespace kv = platform::kv;
namespace json = platform::json;
namespace encoding = platform::encoding;
using platform::Error;
using platform::Ok;

namespace {

constexpr size_t kHeaderSize = 12;

// Appends the low bytes of v, the most significant first: 0x0102 in 2 bytes goes out as 01 (shift
// 8), then 02 (shift 0). Anything above the given width is cut off.
void AppendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

// The input must hold at least that many bytes; DecodeRecord checks the header size before
// calling. The cast to uint8_t stops bytes from 0x80 up from being sign-extended over the ones
// already read.
uint64_t ReadBigEndian(std::string_view in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(in[i]);
  return v;
}

// The fixed length matters twice: the key is the bucket key, and it stands without a separator in
// the signing inputs. The field name only goes into the message.
Status CheckOwner(std::string_view owner_pub, const char* field) {
  if (owner_pub.size() == crypto::kPublicKeySize) return Ok();
  return platform::Errorf("backup: %s must be 32 bytes", field);
}

std::string DomainInput(std::string_view domain, std::string_view owner_pub, int64_t ts_ms) {
  std::string input;
  // The last 32 bytes are room for the digest that UploadInput appends, so that it need not
  // reallocate.
  input.reserve(domain.size() + owner_pub.size() + 8 + 32);
  input.append(domain).append(owner_pub);
  AppendBigEndian(input, static_cast<uint64_t>(ts_ms), 8);
  return input;
}

protocol::WireFrame BackupError(std::string_view reason) {
  return {"backup_error", json::Writer().String("reason", reason).Text(), ""};
}

}  // namespace

const Error& ErrStaleTs() {
  static const Error e = Error::Sentinel("backup: stale ts");
  return e;
}

std::string EncodeRecord(const Record& r) {
  std::string out;
  out.reserve(kHeaderSize + r.sig_b64.size() + r.blob.size());
  AppendBigEndian(out, static_cast<uint64_t>(r.ts_ms), 8);
  AppendBigEndian(out, r.sig_b64.size(), 4);
  out.append(r.sig_b64).append(r.blob);
  return out;
}

Result<Record> DecodeRecord(std::string_view owner_pub, std::string_view value) {
  if (value.size() < kHeaderSize) return Error("backup: short record");
  const uint64_t sig_len = ReadBigEndian(value.substr(8), 4);
  // Compared with what is left after the header, which cannot go below zero after the size check.
  // A value of 16 bytes with a length field of 5 fails, as only 4 bytes follow the header.
  if (sig_len > value.size() - kHeaderSize) return Error("backup: sigLen overflow");
  Record r;
  r.owner_pub = std::string(owner_pub);
  r.ts_ms = static_cast<int64_t>(ReadBigEndian(value, 8));
  r.sig_b64 = std::string(value.substr(kHeaderSize, sig_len));
  // When the signature reaches the end of the value, substr starts exactly at its size, which is
  // allowed and gives an empty blob.
  r.blob = std::string(value.substr(kHeaderSize + sig_len));
  return r;
}

// The blob enters as its digest, so the signature covers the content while the signed input stays
// short whatever the blob's size.
std::string UploadInput(std::string_view owner_pub, int64_t ts_ms, std::string_view blob) {
  std::string input = DomainInput(kUploadDomain, owner_pub, ts_ms);
  const auto digest = crypto::Sha256(blob);
  input.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return input;
}

std::string FetchInput(std::string_view owner_pub, int64_t ts_ms) {
  return DomainInput(kFetchDomain, owner_pub, ts_ms);
}

Result<std::shared_ptr<Store>> Store::NewStore(std::shared_ptr<kv::Db> db) {
  if (auto st = db->CreateBuckets({std::string(kBucket)}); !st) {
    return Error::Wrap("backup: create bucket", st.error());
  }
  return std::make_shared<Store>(std::move(db));
}

// Does no timestamp check, so it can replace a newer backup with an older one; uploads go through
// PutIfNewer.
Status Store::Put(const Record& r) {
  if (auto st = CheckOwner(r.owner_pub, "OwnerPub"); !st) return st;
  const std::string value = EncodeRecord(r);
  return db_->Update([&](kv::Txn& txn) { return txn.Put(kBucket, r.owner_pub, value); });
}

Status Store::PutIfNewer(const Record& r) {
  if (auto st = CheckOwner(r.owner_pub, "OwnerPub"); !st) return st;
  // Encoded before the transaction, so that copying a large blob does not lengthen it.
  const std::string value = EncodeRecord(r);
  return db_->Update([&](kv::Txn& txn) -> Status {
    auto stored = txn.Get(kBucket, r.owner_pub);
    if (!stored) return stored.error();
    // Two levels: the result says whether the read worked, the optional inside it whether the
    // owner has a backup. A first upload skips the comparison.
    if (*stored) {
      auto old = DecodeRecord(r.owner_pub, **stored);
      if (!old) return old.error();
      // Equal timestamps are stale too: with 1000 stored, 999 and 1000 are refused and 1001 is
      // written. Sending the same upload twice therefore gets stale_ts the second time.
      if (old->ts_ms >= r.ts_ms) return ErrStaleTs();
    }
    return txn.Put(kBucket, r.owner_pub, value);
  });
}

Result<std::optional<Record>> Store::Get(std::string_view owner_pub) {
  if (auto st = CheckOwner(owner_pub, "ownerPub"); !st) return st.error();
  std::optional<Record> out;
  Status st = db_->View([&](kv::Txn& txn) -> Status {
    auto stored = txn.Get(kBucket, owner_pub);
    if (!stored) return stored.error();
    if (!*stored) return Ok();
    auto r = DecodeRecord(owner_pub, **stored);
    if (!r) return r.error();
    out = std::move(*r);
    return Ok();
  });
  if (!st) return st.error();
  return out;
}

Status Store::Delete(std::string_view owner_pub) {
  if (auto st = CheckOwner(owner_pub, "ownerPub"); !st) return st;
  return db_->Update([&](kv::Txn& txn) { return txn.Delete(kBucket, owner_pub); });
}

Status Store::DeleteAccount(std::string_view pubkey) {
  auto key = crypto::DecodePublicKey(pubkey);
  if (!key) return Ok();
  return Delete(key->Bytes());
}

protocol::WireFrame HandleUpload(Store& store, std::string_view session_pubkey,
                                 std::string_view payload) {
  int64_t ts_ms = 0;
  std::string blob_b64, sig_b64;
  {
    // The reader lives only in this block, so what it holds is released before the blob is
    // decoded.
    auto r = json::Reader::Parse(payload);
    if (!r) return BackupError("invalid_payload");
    r->Int64("ts_ms", &ts_ms);
    r->String("blob_b64", &blob_b64);
    r->String("sig_b64", &sig_b64);
    if (!r->ok()) return BackupError("invalid_payload");
  }
  auto key = crypto::DecodePublicKey(session_pubkey);
  if (!key) return BackupError("internal");
  auto blob = encoding::StdDecodeLenient(blob_b64);
  if (!blob) return BackupError("internal");
  // Swapping with a temporary frees the buffer, where clear() may keep it. For a blob of the full
  // 5 MiB the text is nearly 7 MB.
  std::string().swap(blob_b64);
  // Measured after decoding, and exactly kMaxBlobBytes still passes. It comes before the signature
  // check, which would hash the whole blob.
  if (blob->size() > kMaxBlobBytes) return BackupError("too_large");
  auto sig = encoding::StdDecodeLenient(sig_b64);
  // The key comes from the session and not from the payload, so an upload signed by another user
  // fails here.
  if (!sig || !crypto::Verify(*key, UploadInput(key->Bytes(), ts_ms, *blob), *sig)) {
    return BackupError("bad_sig");
  }
  // The fields are set in the order of Record. The blob may be moved only now, because the
  // signature check above still reads it.
  Record record{std::string(key->Bytes()), std::move(*blob), ts_ms, std::move(sig_b64)};
  if (auto st = store.PutIfNewer(record); !st) {
    return BackupError(st.error().Is(ErrStaleTs()) ? "stale_ts" : "internal");
  }
  return {"backup_ack", json::Writer().Int("ts_ms", ts_ms).Text(), ""};
}

protocol::WireFrame HandleFetch(Store& store, std::string_view session_pubkey,
                                std::string_view payload) {
  int64_t ts_ms = 0;
  std::string sig_b64;
  auto r = json::Reader::Parse(payload);
  if (!r) return BackupError("invalid_payload");
  r->Int64("ts_ms", &ts_ms);
  r->String("sig_b64", &sig_b64);
  if (!r->ok()) return BackupError("invalid_payload");
  auto key = crypto::DecodePublicKey(session_pubkey);
  if (!key) return BackupError("internal");
  auto sig = encoding::StdDecodeLenient(sig_b64);
  if (!sig || !crypto::Verify(*key, FetchInput(key->Bytes(), ts_ms), *sig)) {
    return BackupError("bad_sig");
  }
  auto stored = store.Get(key->Bytes());
  if (!stored) return BackupError("internal");
  if (!*stored) {
    return {"backup_blob", json::Writer().Null("ts_ms").Null("blob_b64").Text(), ""};
  }
  json::Writer w;
  // The 48 bytes cover the rest of the object: 24 for braces, names and punctuation and up to 20
  // for the number, so a large blob is not copied again as the text grows.
  w.Reserve(encoding::EncodedLen((*stored)->blob.size()) + 48);
  w.Int("ts_ms", (*stored)->ts_ms).Bytes("blob_b64", (*stored)->blob);
  return {"backup_blob", std::move(w).Text(), ""};
}

}  // namespace talvenor::backup
