/*
 * Copies a deployment's records and keys from one storage backend to another and turns the result
 * into a command outcome. Each side's name becomes a backend location on top of the same settings,
 * both sides are opened before anything is copied, and the encryption keys follow in a second step
 * once the records are over.
 */
#include "tools/admin_store.h"

#include "pkg/backend/backend.h"
#include "pkg/postgres/conninfo.h"
#include "pkg/store/copy.h"

#include <string>

namespace admin {
namespace {

constexpr std::string_view kFiles = "files";

backend::Where WhereNamed(const settings::Settings& s, std::string_view name) {
  // Both sides start from the same settings and differ only in the database; "files" clears it,
  // even if the settings name one.
  backend::Where where = backend::WhereOf(s);
  where.database = name == kFiles ? std::string() : std::string(name);
  return where;
}

std::string Shown(std::string_view name) {
  return name == kFiles ? std::string(kFiles) : postgres::MaskedConninfo(name);
}

}  // namespace

Outcome StoreCopy(const settings::Settings& s, std::string_view source, std::string_view target, bool overwrite) {
  if (source == target) return Failed(kUsage, "SOURCE and TARGET are the same");
  auto from = backend::Open(WhereNamed(s, source));
  if (!from) return Failed(kStorage, "source " + from.error().text);
  auto to = backend::Open(WhereNamed(s, target));
  if (!to) return Failed(kStorage, "target " + to.error().text);
  auto copied = store::Copy(*from->records, *from->signing_keys, *to->records, *to->signing_keys, overwrite);
  if (!copied) {
    // Refused and missing keep their own statuses; any other copy error counts as a storage
    // failure.
    return Failed(copied.error().kind == base::Error::kRefused ? kRefused
                  : copied.error().kind == base::Error::kMissing ? kNotFound
                                                                 : kStorage,
                  copied.error().text);
  }
  // The server's encryption keys, when the source has them (a deployment
  // with encrypted passwords on): the Macs know the key.
  std::string encryption;
  if (auto ring = from->encryption_keys->Load(); ring) {
    // The records are already in the target here, so a failure of this step reports kStorage but
    // leaves them copied.
    if (auto put = to->encryption_keys->Put(*ring); !put) return Failed(kStorage, put.error().text);
    encryption = ", and its encryption keys";
  } else if (ring.error().kind != base::Error::kMissing) {
    return Failed(kStorage, ring.error().text);
  }
  return {kOk,
          "copied " + std::to_string(copied->devices) + " devices, " + std::to_string(copied->keys) +
              " key records and " + std::to_string(copied->signing_keys) + " signing keys" + encryption + " from " +
              Shown(source) + " to " + Shown(target) + "\n",
          ""};
}

}  // namespace admin
