/*
 * Counts connections against the two limits and takes their places back. Admit raises the counts
 * and gives out a Slot, whose destruction runs Release, which lowers them, wakes AwaitNone at zero
 * and reports new room. One mutex guards the counts and the tracked map.
 */
#include "pkg/httpd/connections.h"

namespace httpd {

Connections::Slot::~Slot() {
  // A moved-from slot has no owner, so each admission is released once.
  if (owner_ != nullptr) owner_->Release(*this);
}

void Connections::Slot::Track(std::weak_ptr<Connection> connection) {
  std::lock_guard lock(owner_->mu_);
  owner_->tracked_[id_] = std::move(connection);
}

bool Connections::Full() const {
  std::lock_guard lock(mu_);
  return total_ >= limits_.total;
}

std::optional<Connections::Slot> Connections::Admit(const boost::asio::ip::address& client) {
  std::lock_guard lock(mu_);
  std::size_t& from_client = per_client_[client];
  if (from_client >= limits_.per_client) {
    // The lookup above inserts a zero entry for a new client; with a limit of 0 it would stay
    // behind.
    if (from_client == 0) per_client_.erase(client);
    return std::nullopt;
  }
  ++from_client;
  ++total_;
  return Slot(this, client, next_id_++);
}

void Connections::Release(const Slot& slot) {
  bool room = false;
  {
    std::lock_guard lock(mu_);
    tracked_.erase(slot.id_);
    if (auto it = per_client_.find(slot.client_); it != per_client_.end() && --it->second == 0) per_client_.erase(it);
    // Tests the count before lowering it: with a limit of 100, 100 to 99 makes room, 99 to 98
    // doesn't.
    room = total_-- == limits_.total;
    if (total_ == 0) none_.notify_all();
  }
  // Called outside the lock, so the callback may itself call Full or Admit.
  if (room && on_room_) on_room_();
}

std::vector<std::shared_ptr<Connection>> Connections::Open() const {
  std::vector<std::shared_ptr<Connection>> open;
  std::lock_guard lock(mu_);
  for (const auto& [id, weak] : tracked_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

bool Connections::CloseOldestIdle() const {
  // Open() lists them in the order admitted, and drops its references only
  // outside the lock (the last one ends a connection, which takes the lock).
  for (const auto& connection : Open()) {
    if (connection->Idle()) {
      connection->CloseIfIdle();
      return true;
    }
  }
  return false;
}

bool Connections::AwaitNone(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return none_.wait_until(lock, deadline, [this] { return total_ == 0; });
}

}  // namespace httpd
