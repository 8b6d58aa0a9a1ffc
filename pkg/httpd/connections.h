// The server's open connections: counted in total and per client address,
// and known to a shutdown, which closes the idle ones and waits for the rest.
#ifndef LANYARD_PKG_HTTPD_CONNECTIONS_H_
#define LANYARD_PKG_HTTPD_CONNECTIONS_H_

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace httpd {

// What a shutdown needs of a connection.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection unless it is serving a request. Safe from any thread.
  virtual void CloseIfIdle() = 0;
  // Whether it is waiting for a request (its first or the next), as last
  // seen. Safe from any thread.
  virtual bool Idle() const = 0;
};

class Connections {
 public:
  struct Limits {
    std::size_t total = 0;       // connections open at once
    std::size_t per_client = 0;  // of them from one client address
  };

  // One admitted connection's place; gives it back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), client_(other.client_), id_(other.id_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

    // Makes the connection known to a shutdown until the slot is destroyed.
    void Track(std::weak_ptr<Connection> connection);

   private:
    friend class Connections;
    Slot(Connections* owner, const boost::asio::ip::address& client, std::uint64_t id)
        : owner_(owner), client_(client), id_(id) {}
    Connections* owner_;
    boost::asio::ip::address client_;
    std::uint64_t id_;
  };

  explicit Connections(Limits limits) : limits_(limits) {}

  // Whether the total limit is reached.
  bool Full() const;

  // A place for a new connection from `client`; nothing when that client
  // already has its limit open. Call only while not Full().
  std::optional<Slot> Admit(const boost::asio::ip::address& client);

  // Called, on the thread giving back a slot, each time the count falls from
  // the total limit; set before connections are admitted.
  void OnRoom(std::function<void()> callback) { on_room_ = std::move(callback); }

  // The tracked connections that are still alive, in the order admitted.
  std::vector<std::shared_ptr<Connection>> Open() const;

  // Asks the tracked connection admitted first among those Idle() to close
  // if it still is; false when none is idle. Its slot, once given back,
  // calls OnRoom as usual.
  bool CloseOldestIdle() const;

  // Waits until every slot is given back; false if `deadline` passes first.
  bool AwaitNone(std::chrono::steady_clock::time_point deadline);

  const Limits& limits() const { return limits_; }

 private:
  void Release(const Slot& slot);

  const Limits limits_;
  std::function<void()> on_room_;
  mutable std::mutex mu_;
  std::condition_variable none_;
  std::size_t total_ = 0;
  std::map<boost::asio::ip::address, std::size_t> per_client_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> tracked_;
};

}  // namespace httpd

#endif  // LANYARD_PKG_HTTPD_CONNECTIONS_H_
