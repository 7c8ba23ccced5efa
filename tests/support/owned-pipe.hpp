/*
 * Wraps both descriptors of a pipe2 pair in owners that close them on destruction, so a test can
 * pass single bytes through or close the reading side early.
 */
#pragma once
// A non-blocking pipe for tests of descriptor events; each end is closed by its owner.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    // Closes the held descriptor before taking over fd, so fd must not be the one already held; -1
    // leaves it empty.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

class Pipe {
public:
    Pipe()
    {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            ADD_FAILURE() << "pipe2: " << strerror(errno);
        }
        read_.reset(fds[0]);
        write_.reset(fds[1]);
    }
    int readEnd() const { return read_.get(); }
    int writeEnd() const { return write_.get(); }
    // False when the pipe is full, as the write never blocks.
    bool put() const { return write(write_.get(), "x", 1) == 1; }
    bool take() const
    {
        char byte = 0;
        return read(read_.get(), &byte, 1) == 1;
    }
    // From here on put() raises SIGPIPE, or returns false where that signal is ignored.
    void closeReadEnd() { read_.reset(); }

private:
    OwnedFd read_;
    OwnedFd write_;
};
