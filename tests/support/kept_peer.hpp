// A bare HTTP/1.1 peer on loopback for tests of what a client does when a
// service reads a request and never answers it.
#pragma once

#include "cut_peer.hpp"

#include <atomic>
#include <string>

namespace veltrane::test {

// A bare HTTP/1.1 peer that answers every request head with a kept-alive
// "ok" and tells how many connections it accepted and how many of them the
// client has closed. It can read one request (counted from 1) and end its
// connection without answering: closed, or reset (as a crashed service or a
// middlebox does).
class KeptPeer {
public:
    enum class Drop { close, reset };
    explicit KeptPeer(int drop = 0, Drop how = Drop::close)
        : peer_([this, drop, how](const CutPeer::Request&) {
              if (++requests_ == drop) return CutPeer::Answer{"", how == Drop::reset ? CutPeer::Then::reset : CutPeer::Then::close};
              return CutPeer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", CutPeer::Then::keep};
          }) {}
    std::string base_url() const { return peer_.base_url(); }
    int accepted() { return peer_.accepted(); }
    int requests() { return requests_; }
    int closed_by_client() { return peer_.closed_by_client(); }

private:
    std::atomic<int> requests_{0};  // before peer_, whose thread counts in it
    CutPeer peer_;
};

}  // namespace veltrane::test
