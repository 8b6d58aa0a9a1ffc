// Records read from the database, kept in memory while Changes says that
// nothing has changed since they were read: the device and key records and
// the current signing key, which every token request reads.
//
// Find gives a kept record only while Changes::Current() is the epoch under
// which it was kept; the first Find under a newer epoch drops everything.
// Keep takes the epoch noted before the read, and keeps nothing when the
// epoch has moved since (the record may be older than a change) or when
// there is no Changes. At `most` records everything is dropped: a site with
// more devices than that reads some of them from the database. Safe for
// concurrent use.
#ifndef LANYARD_PKG_POSTGRES_KEPT_RECORDS_H_
#define LANYARD_PKG_POSTGRES_KEPT_RECORDS_H_

#include "pkg/postgres/changes.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace postgres {

template <typename Record>
class KeptRecords {
 public:
  // `changes` (none: nothing is kept) outlives this.
  KeptRecords(const Changes* changes, std::size_t most) : changes_(changes), most_(most) {}

  // The epoch to note before reading a record that may be kept.
  std::uint64_t Epoch() const { return changes_ ? changes_->Current() : Changes::kNone; }

  std::optional<Record> Find(std::string_view id) {
    const std::uint64_t epoch = Epoch();
    if (epoch == Changes::kNone) return std::nullopt;
    const std::lock_guard lock(mu_);
    if (epoch != epoch_) {
      kept_.clear();
      epoch_ = epoch;
      return std::nullopt;
    }
    const auto found = kept_.find(std::string(id));
    if (found == kept_.end()) return std::nullopt;
    return found->second;
  }

  void Keep(std::string_view id, const Record& record, std::uint64_t read_at) {
    if (read_at == Changes::kNone) return;
    const std::lock_guard lock(mu_);
    // Checked under the lock: a Find that sees a newer epoch after this
    // drops what is kept here.
    if (Epoch() != read_at) return;
    if (epoch_ != read_at || kept_.size() >= most_) kept_.clear();
    epoch_ = read_at;
    kept_.insert_or_assign(std::string(id), record);
  }

 private:
  const Changes* const changes_;
  const std::size_t most_;
  std::mutex mu_;
  std::uint64_t epoch_ = Changes::kNone;                  // guarded by mu_
  std::unordered_map<std::string, Record> kept_;          // guarded by mu_
};

}  // namespace postgres

#endif  // LANYARD_PKG_POSTGRES_KEPT_RECORDS_H_
