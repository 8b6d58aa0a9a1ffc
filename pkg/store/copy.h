// Copying a deployment's records from one backend to another (the record
// files to a database, or back as a backup): every device record with its key
// records, and the signing keys with the staged and previous ones. Nonce
// records are not copied: each lives five minutes, and a Mac whose nonce is
// gone fetches another.
#ifndef LANYARD_PKG_STORE_COPY_H_
#define LANYARD_PKG_STORE_COPY_H_

#include "pkg/store/record_store.h"
#include "pkg/store/signing_keys.h"

#include <cstddef>

namespace store {

// What a copy wrote.
struct Copied {
  std::size_t devices = 0;
  std::size_t keys = 0;
  std::size_t signing_keys = 0;  // 1 to 3
};

// Copies the records of `from` into `to`. Refused (kRefused, nothing
// written) when `to` holds a device record or a signing key already, unless
// `overwrite`, which replaces the records of the same ids and keys and
// leaves others in place. A source without a signing key is kMissing. The
// first failed read or write ends the copy with its error, keeping what was
// written before it.
Result<Copied> Copy(const RecordStore& from_records, const SigningKeys& from_keys, RecordStore& to_records,
                    SigningKeys& to_keys, bool overwrite);

}  // namespace store

#endif  // LANYARD_PKG_STORE_COPY_H_
