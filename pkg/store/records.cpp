/*
 * Turns the store's records into JSON text and back. Each Marshal names its members one after
 * another to a JSONWriter; each Unmarshal lists the same keys with pointers to the record's fields
 * and hands the list to Read. The two sides share no table, so a new field needs an entry in both:
 * without one in Marshal it is never stored, without one in Unmarshal it is skipped as an unknown
 * key.
 */
#include "pkg/store/records.h"

#include "pkg/base/json.h"

namespace store {
namespace {

using base::JSONField;
using base::JSONWriter;

// The key matching is chosen here alone, so all record types read alike. `fields` points into the
// caller's record, which receives the values directly.
std::expected<void, std::string> Read(std::string_view json, std::span<const JSONField> fields) {
  return base::ReadJSONObject(json, fields, base::KeyMatch::kExactThenFold);
}

}  // namespace

// Members are written without a test for empty, so a device without an owner still gets its Issuer
// and Subject keys.
std::string Marshal(const Device& r) {
  JSONWriter w;
  w.BeginObject()
      .Key("Device").String(r.Device)
      .Key("Category").String(r.Category)
      .Key("SigningKey").String(r.SigningKey)
      .Key("EncryptionKey").String(r.EncryptionKey)
      .Key("KeyExchangeKey").String(r.KeyExchangeKey)
      .Key("CreationTime").Int(r.CreationTime)
      .Key("Issuer").String(r.Issuer)
      .Key("Subject").String(r.Subject)
      .EndObject();
  return w.Take();
}

std::string Marshal(const KeyID& r) {
  JSONWriter w;
  w.BeginObject()
      .Key("KeyID").String(r.KeyID)
      .Key("Device").String(r.Device)
      .Key("CreationTime").Int(r.CreationTime)
      .Key("PEM").String(r.PEM)
      .EndObject();
  return w.Take();
}

std::string Marshal(const Nonce& r) {
  JSONWriter w;
  w.BeginObject()
      .Key("Nonce").String(r.Nonce)
      .Key("Category").String(r.Category)
      .Key("TTL").Int(r.TTL)
      .Key("Device").String(r.Device)
      .Key("User").String(r.User)
      .EndObject();
  return w.Take();
}

// The struct belongs to the protocol code: a field added there is lost on saving until it is named
// here and in the matching Unmarshal.
std::string Marshal(const protocol::SigningKey& r) {
  JSONWriter w;
  w.BeginObject()
      .Key("PK").String(r.PK)
      .Key("Category").String(r.Category)
      .Key("KID").String(r.KID)
      .Key("X").String(r.X)
      .Key("Y").String(r.Y)
      .Key("D").String(r.D)
      .Key("Pem").String(r.Pem)
      .EndObject();
  return w.Take();
}

// State goes out as its text, so the kRefresh constants are part of the stored form. If one were
// renamed, CheckRefresh would take tokens stored as "live" for spent.
std::string Marshal(const RefreshToken& r) {
  JSONWriter w;
  w.BeginObject()
      .Key("Hash").String(r.Hash)
      .Key("Family").String(r.Family)
      .Key("User").String(r.User)
      .Key("Device").String(r.Device)
      .Key("KeyID").String(r.KeyID)
      .Key("ClientID").String(r.ClientID)
      .Key("Issued").Int(r.Issued)
      .Key("Expires").Int(r.Expires)
      .Key("FamilyExpires").Int(r.FamilyExpires)
      .Key("State").String(r.State)
      .EndObject();
  return w.Take();
}

// Each pointer's type decides which JSON value the key accepts. A record stored without Issuer and
// Subject leaves both as they were, empty in a fresh record, which counts as having no owner.
std::expected<void, std::string> Unmarshal(std::string_view json, Device& r) {
  const JSONField fields[] = {
      {"Device", &r.Device},         {"Category", &r.Category},
      {"SigningKey", &r.SigningKey}, {"EncryptionKey", &r.EncryptionKey},
      {"KeyExchangeKey", &r.KeyExchangeKey}, {"CreationTime", &r.CreationTime},
      {"Issuer", &r.Issuer},         {"Subject", &r.Subject},
  };
  return Read(json, fields);
}

std::expected<void, std::string> Unmarshal(std::string_view json, KeyID& r) {
  const JSONField fields[] = {
      {"KeyID", &r.KeyID}, {"Device", &r.Device}, {"CreationTime", &r.CreationTime}, {"PEM", &r.PEM},
  };
  return Read(json, fields);
}

std::expected<void, std::string> Unmarshal(std::string_view json, Nonce& r) {
  const JSONField fields[] = {
      {"Nonce", &r.Nonce}, {"Category", &r.Category}, {"TTL", &r.TTL},
      {"Device", &r.Device}, {"User", &r.User},
  };
  return Read(json, fields);
}

std::expected<void, std::string> Unmarshal(std::string_view json, protocol::SigningKey& r) {
  const JSONField fields[] = {
      {"PK", &r.PK}, {"Category", &r.Category}, {"KID", &r.KID}, {"X", &r.X},
      {"Y", &r.Y},   {"D", &r.D},               {"Pem", &r.Pem},
  };
  return Read(json, fields);
}

// Absent keys fail towards refusal: an empty State is taken for spent by CheckRefresh, and an
// Expires left at 0 is long past.
std::expected<void, std::string> Unmarshal(std::string_view json, RefreshToken& r) {
  const JSONField fields[] = {
      {"Hash", &r.Hash},         {"Family", &r.Family},     {"User", &r.User},
      {"Device", &r.Device},     {"KeyID", &r.KeyID},       {"ClientID", &r.ClientID},
      {"Issued", &r.Issued},     {"Expires", &r.Expires},   {"FamilyExpires", &r.FamilyExpires},
      {"State", &r.State},
  };
  return Read(json, fields);
}

}  // namespace store
