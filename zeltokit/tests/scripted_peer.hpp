#pragma once
// A loopback HTTP peer for the tests whose peer must misbehave in ways the test store does
// not: it reads each request (head and Content-Length body) and answers with a script that
// writes bytes, pauses, or resets the connection. One connection at a time, on its own thread.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto_test {

class ScriptedPeer {
public:
    struct Conn {
        int fd = -1;
        std::string head;  // request line and headers
        std::string body;

        // Writes all of `data`; false when the client has gone.
        bool send(std::string_view data) const {
            while (!data.empty()) {
                ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n <= 0) return false;
                data.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }
        static void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
        // Closes with a TCP reset instead of an orderly close.
        void reset() {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
            fd = -1;
        }
        // The value of a request header (name in lower case, as the test writes it), or "".
        std::string header(std::string_view lower_name) const;
    };
    using Script = std::function<void(Conn&)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("scripted peer: cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The heads of the requests received so far.
    std::vector<std::string> heads() const {
        std::lock_guard lk(mu_);
        return heads_;
    }

    // Reads the next request of the connection into `c`; false when the client has gone.
    static bool read_request(Conn& c) {
        std::string buf;
        char chunk[4096];
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        c.head = buf.substr(0, end + 2);
        c.body = buf.substr(end + 4);
        std::size_t want = 0;
        if (auto v = c.header("content-length"); !v.empty()) want = std::stoull(v);
        while (c.body.size() < want) {
            ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            c.body.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            Conn c;
            c.fd = ::accept(listener_, nullptr, nullptr);
            if (c.fd < 0) continue;
            if (read_request(c)) {
                {
                    std::lock_guard lk(mu_);
                    heads_.push_back(c.head);
                }
                script_(c);
            }
            if (c.fd >= 0) ::close(c.fd);
        }
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
};

inline std::string ScriptedPeer::Conn::header(std::string_view lower_name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2;
        std::size_t eol = head.find("\r\n", start);
        std::string line = head.substr(start, eol - start);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (name == lower_name) {
                std::string v = line.substr(colon + 1);
                while (!v.empty() && v.front() == ' ') v.erase(0, 1);
                return v;
            }
        }
        pos = eol;
    }
    return {};
}

}  // namespace zelto_test
