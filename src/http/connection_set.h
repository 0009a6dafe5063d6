// The live connections of a listener: whether each is idle (waiting for its next request) or
// busy (reading a request, waiting for its answer or writing it), and what it waits for.
// Shutdown uses the first to close idle connections at once and to wait for busy ones to finish
// their current response. The second bounds the time a client may make a connection wait: a
// request must arrive whole within the header timeout (counted from the accept for a
// connection's first request, from its first byte for a later one), and a connection may stay
// idle between requests for the keep-alive timeout. When descriptors run out, the connection
// that has waited longest for its client makes room for a new one.
//
// A TLS handshake costs far more memory than an idle connection (OpenSSL's state and Asio's
// record buffers: tens of kilobytes), so at most max_handshakes run at once: a new one ends the
// one that has run longest, which a client that completes its handshake in milliseconds is never.
//
// A connection is in one of five lists, each in the order it entered it, so that finding the
// connections whose time is up, or the one that waited longest, looks at the heads only.
//
// Thread-safety: used on the listener's event loop only, the one thread that touches connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace qm::http {

class ConnectionSet;

// What the set needs of a connection.
class Closable {
 public:
  virtual ~Closable() = default;
  // Ends the connection at once, on the event loop, while it waits for its client (or for its
  // next request); it leaves the set when its cancelled operation completes.
  virtual void CloseNow() = 0;

 protected:
  // Leaves the set it joined, if it is still in one: not after leaving, and not once the set is
  // gone (its listener destroyed while the loop still holds this connection's pending operation,
  // after a shutdown that ran out of time).
  void LeaveSet();

 private:
  friend class ConnectionSet;
  // The set's links, kept in the connection so that joining the set allocates nothing.
  ConnectionSet* set_ = nullptr;  // while in it
  Closable* prev_ = nullptr;
  Closable* next_ = nullptr;
  std::chrono::steady_clock::time_point since_;  // entered its list
  std::uint8_t list_ = 0;                        // which list of the set
  bool busy_ = false;
};

// How long a connection may wait for its client.
struct ConnectionTimeouts {
  std::chrono::nanoseconds header{std::chrono::seconds(60)};
  std::chrono::nanoseconds keep_alive{std::chrono::seconds(75)};
};

// TLS handshakes in flight at most.
inline constexpr std::size_t kMaxHandshakes = 256;

class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();

  explicit ConnectionSet(ConnectionTimeouts timeouts = {},
                         Clock clock = &std::chrono::steady_clock::now,
                         std::size_t max_handshakes = kMaxHandshakes);
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;
  // Lets the connections still in it know that it is gone.
  ~ConnectionSet();

  // Registers a new, idle connection, waiting for its first request. False once closing began:
  // the caller ends the connection without serving it.
  bool Add(Closable* connection);
  // Registers a new connection that starts with its TLS handshake; when max_handshakes are
  // running, the one that has run longest is ended first. False once closing began.
  bool AddHandshaking(Closable* connection);
  // The handshake is done: the connection waits for its first request, whose time counts from
  // the accept.
  void MarkHandshakeDone(Closable* connection);
  // Forgets the connection; it is ending.
  void Remove(Closable* connection);
  // The first bytes of a request arrived. False once closing began: the connection counts as
  // idle and ends without an answer.
  bool MarkBusy(Closable* connection);
  // The request has been read (or refused): its answer is made and written without a time limit
  // here (a scrape has a deadline of its own).
  void MarkAnswering(Closable* connection);
  // The response is written and the connection waits for its next request. False once closing
  // began: the connection ends now.
  bool MarkIdle(Closable* connection);
  bool Closing() const;
  std::size_t size() const;
  std::size_t handshakes() const;

  // Closes the connections whose time waiting for their client is up; returns how many.
  std::size_t Expire();
  // Closes the connection that has waited longest for its client (in its handshake, idle, or
  // reading a request); false when none waits.
  bool CloseLongestWaiting();

  // Begins closing: refuses new connections and closes idle ones.
  void Close();
  // Calls then once no connection is busy: at once when none is, else when the last busy one
  // turns idle or leaves. A later call replaces an earlier one still waiting.
  void WhenNoneBusy(std::function<void()> then);

 private:
  enum List : std::uint8_t {
    kHandshaking,  // in its TLS handshake
    kReading,      // waiting for a request's bytes
    kIdle,         // waiting for a next request
    kAnswering,    // waiting for us
    kEnding,       // closed, waiting for its cancelled operation to complete
    kLists,
  };
  struct Links {
    Closable* first = nullptr;
    Closable* last = nullptr;
  };

  // Puts the connection at the end of the list; since is when it entered it.
  void Append(Closable* connection, List list, std::chrono::steady_clock::time_point since);
  void Unlink(Closable* connection);
  void MoveTo(Closable* connection, List list);
  // The head of the list if its time is up, else null.
  Closable* Expired(List list, std::chrono::nanoseconds timeout,
                    std::chrono::steady_clock::time_point now) const;
  void End(Closable* connection);
  void NoteOneLessBusy();

  const ConnectionTimeouts timeouts_;
  const Clock clock_;
  const std::size_t max_handshakes_;
  std::function<void()> none_busy_;
  Links lists_[kLists];  // the connections, linked through their own fields
  std::size_t size_ = 0;
  std::size_t handshakes_ = 0;  // in kHandshaking
  std::size_t busy_count_ = 0;
  bool closing_ = false;
};

}  // namespace qm::http
