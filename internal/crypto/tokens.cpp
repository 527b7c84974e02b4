/*
 * Maps each authorization token to and from a JSON object, with one Read and one Write overload
 * per type. Read returns nothing, so a caller has to check the reader's status before relying on
 * the record. A field name has to stay the same in both directions, and also for clients that
 * already use it.
 */
#include "internal/crypto/tokens.h"

namespace talvenor::crypto {

namespace json = platform::json;

void Read(json::Reader& r, PowToken* t) {
  r.String("from", &t->from);
  r.String("to", &t->to);
  r.Int64("ts", &t->ts);
  // The length is not checked here; PowInput refuses a nonce that is not 16 bytes.
  r.Bytes("nonce", &t->nonce);
}

void Read(json::Reader& r, AcceptReceipt* t) {
  r.String("receiver", &t->receiver);
  r.String("sender", &t->sender);
  r.Int64("issued_at", &t->issued_at);
  r.Bytes("sig", &t->sig);
}

void Read(json::Reader& r, ClaimReceipt* t) {
  // Stays base64 text in the record; ClaimInput decodes it when the signed bytes are built.
  r.String("invite_id", &t->invite_id);
  r.String("owner", &t->owner);
  r.String("claimer", &t->claimer);
  r.Int64("claimed_at", &t->claimed_at);
  r.Bytes("node_sig", &t->node_sig);
}

void Read(json::Reader& r, QrInviteToken* t) {
  r.String("owner", &t->owner);
  r.String("tid", &t->tid);
  r.Int64("expiry", &t->expiry);
  r.Bytes("sig", &t->sig);
}

json::Writer Write(const PowToken& t) {
  json::Writer w;
  w.String("from", t.from).String("to", t.to).Int("ts", t.ts).Bytes("nonce", t.nonce);
  return w;
}

json::Writer Write(const AcceptReceipt& t) {
  json::Writer w;
  w.String("receiver", t.receiver)
      .String("sender", t.sender)
      .Int("issued_at", t.issued_at)
      .Bytes("sig", t.sig);
  return w;
}

json::Writer Write(const ClaimReceipt& t) {
  json::Writer w;
  w.String("invite_id", t.invite_id)
      .String("owner", t.owner)
      .String("claimer", t.claimer)
      .Int("claimed_at", t.claimed_at)
      .Bytes("node_sig", t.node_sig);
  return w;
}

json::Writer Write(const QrInviteToken& t) {
  json::Writer w;
  w.String("owner", t.owner).String("tid", t.tid).Int("expiry", t.expiry).Bytes("sig", t.sig);
  return w;
}

}  // namespace talvenor::crypto
