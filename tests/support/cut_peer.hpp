// A bare HTTP/1.1 peer on loopback that answers each request with bytes a
// test scripts, then keeps the connection, closes it, resets it or stalls:
// for what a client says when an answer is cut off, never comes, or comes
// whole. It reads each request whole (head and Content-Length body) first,
// so the client has handed the request over before anything is cut. It can
// send bytes no request asked for a moment after an answer.
#pragma once

#include "fake_service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::test {

class CutPeer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::string head;  // the request line and headers as received
        std::string body;
    };
    enum class Then { keep, close, reset, stall };
    struct Answer {
        // A constructor, not an aggregate: GCC 12 at -O2 takes tables of
        // aggregates holding these for uninitialised.
        Answer(std::string written = {}, Then after = Then::keep, std::string then_unasked = {})
            : bytes(std::move(written)), then(after), unasked(std::move(then_unasked)) {}
        std::string bytes;  // written as they are
        Then then;
        // Written on a kept connection once the client has had time to read
        // the answer, before anything else is read or answered.
        std::string unasked;
    };
    using Script = std::function<Answer(const Request&)>;

    // "HTTP/1.1 <status> X\r\nContent-Length: <declared>\r\n\r\n<body>": an
    // answer whose body stops short when declared is larger than it.
    static std::string answer(int status, std::string_view body, std::size_t declared) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(declared) + "\r\n\r\n" + std::string(body);
    }
    static std::string answer(int status, std::string_view body) { return answer(status, body, body.size()); }
    // A whole answer as spelled here: the status line, the header lines
    // (each ending in CR LF) and the line that ends the headers as given,
    // then a Content-Length and the body.
    static std::string spelled(std::string_view status_line, std::string_view headers, std::string_view end,
                               std::string_view body) {
        return std::string(status_line) + "\r\n" + std::string(headers) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(end) + std::string(body);
    }

    explicit CutPeer(Script script) : script_(std::move(script)) {
        fd_ = loopback_listener(&port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~CutPeer() {
        stop_ = true;
        thread_.join();
        for (const auto& c : clients_) {
            if (c.fd >= 0) ::close(c.fd);
        }
        ::close(fd_);
    }
    CutPeer(const CutPeer&) = delete;
    CutPeer& operator=(const CutPeer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Connections accepted so far, and how many of them the client closed.
    int accepted() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(clients_.size());
    }
    int closed_by_client() {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& c : clients_) n += c.ended_by_client;
        return n;
    }

private:
    struct Client {
        explicit Client(int accepted) : fd(accepted) {}
        int fd;
        std::string pending;
        bool done = false;  // closed, reset or stalled: nothing more is read
        bool ended_by_client = false;
    };

    // A whole request at the front of pending, taken off it.
    static bool take_request(std::string& pending, Request& out) {
        const auto end = pending.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = pending.substr(0, end + 2);
        std::size_t length = 0;
        std::string lower = head;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        if (pending.size() < end + 4 + length) return false;
        out.head = head;
        out.body = pending.substr(end + 4, length);
        const auto sp1 = head.find(' ');
        const auto sp2 = head.find(' ', sp1 + 1);
        out.method = head.substr(0, sp1);
        out.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        pending.erase(0, end + 4 + length);
        return true;
    }

    // A client that closed the connection meanwhile costs no SIGPIPE.
    static void write_all(int fd, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const auto w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (w <= 0) break;
            sent += static_cast<std::size_t>(w);
        }
    }

    void serve() {
        while (!stop_) {
            std::vector<pollfd> fds{{fd_, POLLIN, 0}};
            {
                std::lock_guard lock(mutex_);
                for (const auto& c : clients_) fds.push_back({c.done ? -1 : c.fd, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::lock_guard lock(mutex_);
            if (fds[0].revents & POLLIN) clients_.emplace_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                Client& c = clients_[i - 1];
                char buffer[65536];
                const auto n = ::read(c.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    c.done = c.ended_by_client = true;
                    continue;
                }
                c.pending.append(buffer, static_cast<std::size_t>(n));
                Request request;
                while (!c.done && take_request(c.pending, request)) {
                    requests_.push_back(request);
                    const Answer a = script_(request);
                    write_all(c.fd, a.bytes);
                    if (a.then == Then::keep) {
                        if (!a.unasked.empty()) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            write_all(c.fd, a.unasked);
                        }
                        continue;
                    }
                    c.done = true;
                    if (a.then == Then::reset) {
                        // Closed with lingering off: the peer sends RST.
                        const linger abort{1, 0};
                        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                        ::close(c.fd);
                        c.fd = -1;
                    } else if (a.then == Then::close) {
                        ::shutdown(c.fd, SHUT_RDWR);
                    }
                }
            }
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Client> clients_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace veltrane::test
