/*
 * Carries out the device, token and nonce commands against a RecordStore and returns their text
 * and exit status as an Outcome, printing nothing itself. The listing commands build either JSON
 * or text from the same loaded records; text passes ids through Shown, while JSON leaves escaping
 * to the serializer. The two revoke commands change the store first and then write to the audit
 * log when one is given, so a log failure is reported after the change has been made.
 */
#include "tools/admin_devices.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <vector>

namespace admin {
namespace {

namespace json = boost::json;

// Device and key ids come from registrations, that is from outside: in text
// output everything but printable ASCII is shown as \xNN, so that no id can
// move the cursor, break a column or pass for another.
std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Space is escaped too, because blanks separate columns. The backslash becomes \x5c, so an id
    // that literally contains "\x41" cannot look like an escaped byte.
    if (u > 0x20 && u < 0x7f && c != '\\') {
      shown += c;
    } else {
      shown += "\\x";
      // High digit first: byte 0x1b gives index 1 and then 11, shown as \x1b. The unsigned value
      // matters, as a negative char would index before the table.
      shown += kHex[u >> 4];
      shown += kHex[u & 15];
    }
  }
  return shown;
}

// A failed record operation, on the device `device` where it names one.
Outcome Failed(const store::Error& error, std::string_view device = {}) {
  // This overload hides the Failed that takes a status, and the calls below still find that one
  // through the namespace of the Status enumerators; a status held in a plain int would not.
  switch (error.kind) {
    case store::Error::kRefused:
      return Failed(kRefused, error.text);
    case store::Error::kMissing:
      return Failed(kNotFound, device.empty() ? error.text : "no device " + Shown(device));
    default:
      return Failed(kStorage, error.text);
  }
}

std::string UTC(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32];
  // The result takes 20 characters for a four-digit year, as in "1970-01-01T00:00:00Z" for 0. A
  // time that cannot be converted or does not fit is shown as its plain number of seconds.
  if (::gmtime_r(&time, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

std::string Joined(const std::vector<store::KeyID>& keys) {
  std::string ids;
  for (const store::KeyID& key : keys) ids += (ids.empty() ? "" : ",") + Shown(key.KeyID);
  return ids;
}

// One of the two fields is enough to count as owned, so a record with half an owner is not shown
// as free.
bool Owned(const store::Device& device) { return !device.Issuer.empty() || !device.Subject.empty(); }

// The account that registered the device, "-" for none.
std::string OwnerText(const store::Device& device) {
  return Owned(device) ? Shown(device.Subject) + "@" + Shown(device.Issuer) : "-";
}

json::value OwnerJSON(const store::Device& device) {
  if (!Owned(device)) return nullptr;
  return json::object{{"issuer", device.Issuer}, {"subject", device.Subject}};
}

json::array KeyIDs(const std::vector<store::KeyID>& keys) {
  json::array ids;
  for (const store::KeyID& key : keys) ids.emplace_back(key.KeyID);
  return ids;
}

}  // namespace

// A device whose record cannot be loaded stays in the list with unknown fields and adds a line to
// err, while the status stays kOk. A failure to list the devices or to read the keys of one ends
// the command without a partial list.
Outcome DevicesList(const store::RecordStore& store, bool as_json) {
  auto devices = store.ListDevices();
  if (!devices) return Failed(devices.error());
  struct Row {
    std::string device;
    std::string created;  // empty when the record can't be read
    std::int64_t creation_time = 0;
    std::vector<store::KeyID> keys;
    std::optional<store::Device> record;
  };
  std::vector<Row> rows;
  Outcome outcome;
  for (const std::string& id : *devices) {
    Row row{id, "", 0, {}, std::nullopt};
    if (auto device = store.LoadDevice(id)) {
      row.creation_time = device->CreationTime;
      row.created = UTC(device->CreationTime);
      row.record = *std::move(device);
    } else {
      // The status passed here affects just the wording: kOk leaves out the "refused: " prefix.
      outcome.err += ErrorLine(kOk, Shown(id) + ": " + device.error().text);
    }
    auto keys = store.KeysOf(id);
    if (!keys) return Failed(keys.error());
    row.keys = std::move(*keys);
    rows.push_back(std::move(row));
  }

  if (as_json) {
    json::array list;
    for (const Row& row : rows) {
      // The empty `created` text, not a creation_time of 0, marks an unreadable record, since 0 is
      // a valid time. Such a record gets null for both created and owner.
      list.emplace_back(json::object{{"device", row.device},
                                     {"created", row.created.empty() ? json::value(nullptr) : row.creation_time},
                                     {"owner", row.record ? OwnerJSON(*row.record) : json::value(nullptr)},
                                     {"key_ids", KeyIDs(row.keys)}});
    }
    outcome.out = json::serialize(list) + "\n";
    return outcome;
  }
  std::vector<std::array<std::string, 4>> table = {{"DEVICE", "CREATED", "OWNER", "KEY IDS"}};
  for (const Row& row : rows) {
    table.push_back({Shown(row.device), row.created.empty() ? "?" : row.created,
                     row.record ? OwnerText(*row.record) : "?", Joined(row.keys)});
  }
  // The last column needs no width, as nothing follows it. The heading row is measured as well, so
  // a column is at least as wide as its title.
  std::size_t widths[3] = {0, 0, 0};
  for (const auto& line : table) {
    for (std::size_t i = 0; i < 3; ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : table) {
    // Pads to the widest cell plus two: in a column 6 wide, "ab" is followed by 6 - 2 + 2 = 6
    // spaces. Counting bytes is enough because Shown leaves just printable ASCII.
    for (std::size_t i = 0; i < 3; ++i) outcome.out += line[i] + std::string(widths[i] - line[i].size() + 2, ' ');
    outcome.out += line[3] + "\n";
  }
  return outcome;
}

// Unlike the list, this needs both the record and its keys: if either fails to load, the command
// fails and names the device when it is missing.
Outcome DevicesShow(const store::RecordStore& store, std::string_view id, bool as_json) {
  auto device = store.LoadDevice(id);
  if (!device) return Failed(device.error(), id);
  auto keys = store.KeysOf(id);
  if (!keys) return Failed(keys.error(), id);
  if (as_json) {
    json::array key_list;
    for (const store::KeyID& key : *keys) key_list.emplace_back(json::object{{"key_id", key.KeyID}, {"created", key.CreationTime}});
    // For the key exchange key, both output forms tell whether it is set and do not print its
    // value.
    const json::object document{{"device", device->Device},
                                {"category", device->Category},
                                {"created", device->CreationTime},
                                {"owner", OwnerJSON(*device)},
                                {"signing_key", device->SigningKey},
                                {"encryption_key", device->EncryptionKey},
                                {"key_exchange_key_set", !device->KeyExchangeKey.empty()},
                                {"keys", std::move(key_list)}};
    return {kOk, json::serialize(document) + "\n", ""};
  }
  std::string out = "device            " + Shown(device->Device) + "\n" +
                    "category          " + Shown(device->Category) + "\n" +
                    "created           " + UTC(device->CreationTime) + "\n" +
                    (Owned(*device) ? "owner issuer      " + Shown(device->Issuer) + "\n" +
                                          "owner subject     " + Shown(device->Subject) + "\n"
                                    : "owner             none: the next registration of the device takes it\n") +
                    "key exchange key  " + (device->KeyExchangeKey.empty() ? "not set" : "set") + "\n";
  for (const store::KeyID& key : *keys) out += "key id            " + Shown(key.KeyID) + "  created " + UTC(key.CreationTime) + "\n";
  // PEM text is Base64 between marker lines; anything else is shown escaped.
  auto pem = [](std::string_view text) {
    std::string shown;
    // Splits at newlines first, since Shown would turn them into \x0a. "A\nB" and "A\nB\n" both
    // give two indented lines: a last line without a newline ends at text.size(), and start then
    // lies past the end. Empty text gives no line.
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      shown += "  " + Shown(text.substr(start, end - start)) + "\n";
      start = end + 1;
    }
    return shown;
  };
  out += "signing key\n" + pem(device->SigningKey) + "encryption key\n" + pem(device->EncryptionKey);
  return {kOk, out, ""};
}

// "N refresh token families", the word as the count wants it.
std::string Families(std::size_t count) {
  return std::to_string(count) + " refresh token famil" + (count == 1 ? "y" : "ies");
}

Outcome DevicesRevoke(store::RecordStore& store, std::string_view device, audit::Log* log, std::string_view user) {
  // The tokens first: a device half removed must not refresh either.
  auto ended = store.RevokeRefreshFamilies(store::RefreshOwner::kDevice, device);
  // Stopping here leaves the device record in place, so the command can be run again.
  if (!ended) return Failed(ended.error(), device);
  std::string key_ids;
  if (log != nullptr) {
    // Collected before RemoveDevice, while the key records can still be read. A failure to read
    // them leaves the logged ids empty and does not stop the revocation.
    for (const store::KeyID& key : store.KeysOf(device).value_or(std::vector<store::KeyID>{})) {
      key_ids += (key_ids.empty() ? "" : " ") + key.KeyID;
    }
  }
  auto removed = store.RemoveDevice(device);
  Outcome outcome;
  if (removed) {
    for (const std::string& path : *removed) outcome.out += "removed " + Shown(path) + "\n";
    outcome.out += "ended " + Families(*ended) + "\n";
    outcome.out += "revoked the device " + Shown(device) + ": its next login is refused\n";
  } else {
    outcome = Failed(removed.error(), device);
  }
  // Nothing was deleted when the device was unknown or its id refused.
  if (log == nullptr || outcome.status == kNotFound || outcome.status == kRefused) return outcome;
  // A removal that failed in storage is logged too, as "error", because part of it may have been
  // done.
  auto written = log->Write({.event = "revocation",
                             .result = removed ? "ok" : "error",
                             .user = user,
                             .device_id = device,
                             .key_id = key_ids,
                             .client = {}});
  // The removal is not undone when the log fails: out still tells what was removed, but the status
  // becomes kStorage so that a caller notices the missing entry.
  if (!written) {
    outcome.status = kStorage;
    outcome.err += ErrorLine(kStorage, written.error());
  }
  return outcome;
}

// A user without tokens gets "[]" as JSON or the heading line alone as text. Text fields are set
// apart by two spaces and not padded to a common width.
Outcome TokensList(const store::RecordStore& store, std::string_view user, bool as_json) {
  auto tokens = store.RefreshTokensOf(user);
  if (!tokens) return Failed(tokens.error());
  if (as_json) {
    json::array list;
    for (const store::RefreshToken& t : *tokens) {
      list.emplace_back(json::object{{"family", t.Family},
                                     {"device", t.Device},
                                     {"client_id", t.ClientID},
                                     {"issued", t.Issued},
                                     {"expires", t.Expires},
                                     {"family_expires", t.FamilyExpires}});
    }
    return {kOk, json::serialize(list) + "\n", ""};
  }
  std::string out = "family                            device  client  issued  expires  family expires\n";
  for (const store::RefreshToken& t : *tokens) {
    out += Shown(t.Family) + "  " + Shown(t.Device) + "  " + Shown(t.ClientID) + "  " + UTC(t.Issued) + "  " +
           UTC(t.Expires) + "  " + UTC(t.FamilyExpires) + "\n";
  }
  return {kOk, out, ""};
}

// With a log, a failed revocation is recorded as well. If the log write fails too, err holds both
// lines, the revocation's first.
Outcome TokensRevoke(store::RecordStore& store, std::string_view user, audit::Log* log) {
  auto ended = store.RevokeRefreshFamilies(store::RefreshOwner::kUser, user);
  Outcome outcome = ended ? Outcome{kOk, "ended " + Families(*ended) + " of " + Shown(user) + "\n", ""}
                          : Failed(ended.error());
  if (log == nullptr) return outcome;
  if (auto written = log->Write({.event = "token_revocation", .result = ended ? "ok" : "error", .user = user});
      !written) {
    outcome.status = kStorage;
    outcome.err += ErrorLine(kStorage, written.error());
  }
  return outcome;
}

// The caller supplies `now`, so the cutoff does not depend on a clock read here. The store reports
// a count and no error, which is why the status is kOk whatever the number.
Outcome NoncesPurge(store::RecordStore& store, std::int64_t now) {
  const std::size_t deleted = store.DeleteExpiredNonces(now);
  return {kOk, "removed " + std::to_string(deleted) + " expired nonce record" + (deleted == 1 ? "" : "s") + "\n", ""};
}

}  // namespace admin
