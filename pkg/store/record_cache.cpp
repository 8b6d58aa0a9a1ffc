/*
 * Serves decoded records by path and goes back to the file when its stamp differs from the kept
 * one. The mutex guards the map and is not held during file reads, so two threads may read the
 * same file at once.
 */
#include "pkg/store/record_cache.h"

#include <time.h>

namespace store {
namespace {

std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

template <typename Record>
std::expected<Record, Error> RecordCache<Record>::Load(const std::string& path,
                                                       const std::optional<FileStamp>& current) {
  std::shared_ptr<const Record> hit;
  {
    std::lock_guard lock(mutex_);
    if (auto it = kept_.find(path); it != kept_.end()) {
      if (current == it->second.stamp) {
        hit = it->second.record;
      } else {
        kept_.erase(it);  // changed or gone
      }
    }
  }
  // The shared pointer keeps the record alive if another thread drops it meanwhile, so it is
  // copied without the lock.
  if (hit) return *hit;
  std::optional<FileStamp> stamp;
  auto record = ReadRecord<Record>(path, &stamp);
  if (!record) return record;
  const std::int64_t settled_before = NowNs() - std::chrono::nanoseconds(settle_).count();
  // With a settle of 2 s, a file changed at 10.0 and read by 11.5 is not kept (the bound is 9.5);
  // read by 12.5 it is.
  if (capacity_ > 0 && stamp && stamp->changed_ns < settled_before && stamp->modified_ns < settled_before) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= capacity_ && !kept_.contains(path)) kept_.erase(kept_.begin());
    kept_.insert_or_assign(path, Kept{*stamp, std::make_shared<const Record>(*record)});
  }
  return record;
}

template <typename Record>
std::size_t RecordCache<Record>::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

template class RecordCache<Device>;
template class RecordCache<KeyID>;
template class RecordCache<protocol::SigningKey>;

}  // namespace store
