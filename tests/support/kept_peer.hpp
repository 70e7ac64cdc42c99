// A bare HTTP/1.1 peer on loopback for tests of what a client does when a
// service reads a request and never answers it.
#pragma once

#include "fake_service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::test {

// A bare HTTP/1.1 peer that answers every request head with a kept-alive
// "ok" and tells how many connections it accepted and how many of them the
// client has closed. It can read one request (counted from 1) and end its
// connection without answering: closed, or reset (as a crashed service or a
// middlebox does).
class KeptPeer {
public:
    enum class Drop { close, reset };
    explicit KeptPeer(int drop = 0, Drop how = Drop::close) : drop_(drop), how_(how) {
        fd_ = loopback_listener(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~KeptPeer() {
        stop_ = true;
        thread_.join();
        for (const auto& c : clients_) {
            if (c.fd >= 0) ::close(c.fd);
        }
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(clients_.size());
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int closed_by_client() {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& c : clients_) n += c.ended;
        return n;
    }

private:
    struct Client {
        int fd;
        std::string pending;
        bool ended = false;
    };

    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (const auto& c : clients_) fds.push_back({c.ended ? -1 : c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard lock(mutex_);
            if (fds[0].revents & POLLIN) clients_.push_back({::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC), {}});
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                Client& c = clients_[i - 1];
                char buffer[4096];
                const auto n = ::read(c.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    c.ended = true;
                    continue;
                }
                c.pending.append(buffer, static_cast<std::size_t>(n));
                for (auto end = c.pending.find("\r\n\r\n"); end != std::string::npos; end = c.pending.find("\r\n\r\n")) {
                    c.pending.erase(0, end + 4);
                    if (++requests_ == drop_) {
                        if (how_ == Drop::reset) {
                            // Closed with lingering off: the peer sends RST.
                            const linger abort{1, 0};
                            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                            ::close(c.fd);
                            c.fd = -1;
                        } else {
                            ::shutdown(c.fd, SHUT_RDWR);
                        }
                        c.ended = true;
                        break;
                    }
                    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                    (void)!::write(c.fd, reply.data(), reply.size());
                }
            }
        }
    }

    int drop_;
    Drop how_;
    int requests_ = 0;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Client> clients_;
    std::thread thread_;
};

}  // namespace veltrane::test
