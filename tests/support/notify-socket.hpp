#pragma once
// A bound datagram socket in the role of systemd's notification socket, with NOTIFY_SOCKET set
// to it for as long as it lives; the variable's old value comes back when it goes, also when the
// test fails halfway. A path name, or an abstract name when the given address starts with "@".
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

class NotifySocket {
public:
    explicit NotifySocket(const std::string& address) : address_(address)
    {
        const char* old = getenv("NOTIFY_SOCKET");
        if (old != nullptr) {
            saved_ = old;
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            ADD_FAILURE() << "socket: " << strerror(errno);
            return;
        }
        sockaddr_un addr{};
        const socklen_t length = fill(addr);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
            ADD_FAILURE() << "bind " << address_ << ": " << strerror(errno);
            return;
        }
        bound_ = address_[0] != '@';
        setenv("NOTIFY_SOCKET", address_.c_str(), 1);
    }
    ~NotifySocket()
    {
        if (saved_) {
            setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
        } else {
            unsetenv("NOTIFY_SOCKET");
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        if (bound_) {
            unlink(address_.c_str());
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next datagram, or "<none>" when nothing comes within timeoutMs.
    std::string receive(int timeoutMs = 5000) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return "<none>";
        }
        char buffer[4096];
        const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
        return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
    }

    // Sends a datagram of the test's own: whatever was queued before it arrives before it.
    void sendMarker(const std::string& text) const
    {
        const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        const socklen_t length = fill(addr);
        if (sendto(sender, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&addr), length) < 0) {
            ADD_FAILURE() << "sendto: " << strerror(errno);
        }
        close(sender);
    }

private:
    socklen_t fill(sockaddr_un& addr) const
    {
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, address_.data(), address_.size());
        if (address_[0] == '@') {
            addr.sun_path[0] = '\0';
        }
        return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '@' ? 0 : 1));
    }

    std::string address_;
    std::optional<std::string> saved_;
    int fd_ = -1;
    bool bound_ = false;
};
