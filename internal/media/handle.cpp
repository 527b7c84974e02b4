// The "media_upload" and "media_fetch" requests.
#include "internal/crypto/crypto.h"
#include "internal/media/media.h"
#include "platform/encoding/encoding.h"
#include "platform/json/json.h"

namespace talvenor::media {

namespace json = platform::json;
namespace encoding = platform::encoding;

namespace {

// The largest upload payload: the base64 of the largest blob and room for the other members
// (anything larger cannot pass the connection's read limit anyway).
constexpr size_t kMaxPayloadText = (size_t{64} << 20);

// Both handlers refuse through here. The id is empty when the request itself could not be read.
protocol::WireFrame MediaError(std::string_view media_id, std::string_view reason) {
  return {"media_error",
          json::Writer().String("media_id", media_id).String("reason", reason).Text(), ""};
}

// A signature as clients send it: unpadded URL-safe base64.
bool VerifySig(const crypto::PublicKey& key, std::string_view input, std::string_view sig_text) {
  // Text that does not decode counts as a failed signature, so callers answer "bad_sig" either
  // way.
  auto sig = encoding::RawUrlDecode(sig_text);
  return sig && crypto::Verify(key, input, *sig);
}

// Standard-alphabet base64, padded or not.
Result<std::string> DecodeBlob(std::string_view text) {
  // Text the first decoder rejects gets a second try as unpadded; if both fail, the caller
  // receives the second decoder's error.
  if (auto padded = encoding::StdDecodeLenient(text)) return padded;
  return encoding::RawStdDecode(text);
}

}  // namespace

std::string UploadRequest(std::string_view blob,
                          const std::function<std::string(std::string_view input)>& sign) {
  const std::string media_id = MediaId(blob);
  const auto size = static_cast<int64_t>(blob.size());
  json::Writer w;
  w.Reserve(encoding::EncodedLen(blob.size()) + 256);
  // The signature covers the id and the size, not the blob itself; the blob is bound to it through
  // the id, which is its hash.
  w.String("media_id", media_id)
      .Bytes("blob_b64", blob)
      .Int("size_bytes", size)
      .String("sig", encoding::RawUrlEncode(sign(UploadInput(media_id, size))));
  return std::move(w).Text();
}

std::string FetchRequest(std::string_view media_id, int64_t ts,
                         const std::function<std::string(std::string_view input)>& sign) {
  // The ts sent must be the one signed, because HandleFetch rebuilds the signed input from the ts
  // it receives.
  return json::Writer()
      .String("media_id", media_id)
      .String("sig", encoding::RawUrlEncode(sign(FetchInput(media_id, ts))))
      .Int("ts", ts)
      .Text();
}

protocol::WireFrame HandleUpload(Store& store, std::string_view session_pubkey, std::string payload,
                                 int64_t now) {
  std::string media_id, sig;
  int64_t size_bytes = 0;
  // Stays an error unless a branch below replaces it, which covers a string whose escapes do not
  // parse.
  Result<std::string> blob = platform::Error("bad_blob_b64");
  {
    auto r = json::Reader::Parse(payload, kMaxPayloadText);
    if (!r) return MediaError("", "bad_json");
    // A view into the payload's text, so it is confined to this block, which closes before the
    // payload is released.
    std::string_view blob_raw;
    r->String("media_id", &media_id);
    r->Int64("size_bytes", &size_bytes);
    r->String("sig", &sig);
    r->RawView("blob_b64", &blob_raw);
    if (!r->ok() || (!blob_raw.empty() && !json::IsString(blob_raw) && !json::IsNull(blob_raw))) {
      return MediaError("", "bad_json");
    }
    auto key = crypto::DecodePublicKey(session_pubkey);
    if (!key) return MediaError(media_id, "bad_pubkey");
    // Checked before the base64 is decoded, so a request with a bad signature never costs the
    // decoding of a large blob.
    if (!VerifySig(*key, UploadInput(media_id, size_bytes), sig)) {
      return MediaError(media_id, "bad_sig");
    }
    if (json::IsString(blob_raw)) {
      // Base64 needs no escapes, so the text is decoded where it stands in the payload.
      std::string_view inner = blob_raw.substr(1, blob_raw.size() - 2);
      if (inner.find('\\') == std::string_view::npos) {
        blob = DecodeBlob(inner);
      } else if (auto unescaped = json::ParseString(blob_raw)) {
        blob = DecodeBlob(*unescaped);
      }
    } else {
      // A missing or null blob_b64 is taken as an empty blob, which must still match the id below.
      blob = Result<std::string>(boost::system::in_place_value);
    }
  }
  // The frame's text is no longer needed; the blob is the one copy from here on.
  std::string().swap(payload);
  if (!blob) return MediaError(media_id, "bad_blob_b64");
  // Measured on the decoded bytes: 33554432 passes, one more is refused.
  if (static_cast<int64_t>(blob->size()) > kMaxBlobBytes) return MediaError(media_id, "too_large");
  // The signed id has to be the hash of what was decoded, which ties the signature to the content.
  if (MediaId(*blob) != media_id) return MediaError(media_id, "hash_mismatch");
  Status st = store.Put(session_pubkey, media_id, std::move(*blob), now);
  if (!st) {
    // The uploader's quota and the node's budget share one reason, so the client cannot tell which
    // limit was hit.
    const bool over = st.error().Is(ErrQuotaExceeded()) || st.error().Is(ErrStorageFull());
    return MediaError(media_id, over ? "quota_exceeded" : "store_error");
  }
  return {"media_upload_ack", json::Writer().String("media_id", media_id).Text(), ""};
}

// The signature is checked against the session's own key and the entry's uploader plays no part,
// so recipients can fetch what someone else uploaded.
protocol::WireFrame HandleFetch(Store& store, std::string_view session_pubkey,
                                std::string_view payload, int64_t now) {
  std::string media_id, sig;
  int64_t ts = 0;
  auto r = json::Reader::Parse(payload);
  if (!r) return MediaError("", "bad_json");
  r->String("media_id", &media_id);
  r->String("sig", &sig);
  r->Int64("ts", &ts);
  if (!r->ok()) return MediaError("", "bad_json");
  // Both ends are included: with now at 1000, a ts from 700 to 1300 passes and 699 is refused.
  if (ts < now - kFetchSkewSeconds || ts > now + kFetchSkewSeconds) {
    return MediaError(media_id, "bad_sig");
  }
  auto key = crypto::DecodePublicKey(session_pubkey);
  if (!key) return MediaError(media_id, "bad_pubkey");
  if (!VerifySig(*key, FetchInput(media_id, ts), sig)) return MediaError(media_id, "bad_sig");
  auto blob = store.GetRawBase64(media_id);
  if (!blob) return MediaError(media_id, "store_error");
  json::Writer w;
  w.Reserve(media_id.size() + (*blob ? (*blob)->size() : 0) + 40);
  w.String("media_id", media_id);
  // A blob that is not stored is still answered with "media_blob", only without this member; text
  // that is present but empty is written.
  if (*blob) w.String("blob_b64", **blob);
  return {"media_blob", std::move(w).Text(), ""};
}

}  // namespace talvenor::media
