// Every write to a file of this process fails until end(), as on a full
// disk, while reads go on: no file may grow past 0 bytes. Children inherit
// the limit. What the process logs meanwhile goes through a pipe, since a
// file would refuse it too, and end() gives it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace qv::testing {

class WritesFail {
public:
    WritesFail() {
        std::fflush(stderr);
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        m_read = ends[0];
        m_stderr = ::dup(2);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &m_before), 0);
        rlimit none = m_before;
        none.rlim_cur = 0;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    }
    ~WritesFail() { end(); }
    WritesFail(const WritesFail&) = delete;
    WritesFail& operator=(const WritesFail&) = delete;

    // Writes work again; what was logged since the start.
    std::string end() {
        if (m_read < 0) return m_logged;
        ::setrlimit(RLIMIT_FSIZE, &m_before);
        std::signal(SIGXFSZ, m_signal);
        std::fflush(stderr);
        ::dup2(m_stderr, 2);
        ::close(m_stderr);
        char chunk[4096];
        for (ssize_t got; (got = ::read(m_read, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR);)
            if (got > 0) m_logged.append(chunk, static_cast<std::size_t>(got));
        ::close(m_read);
        m_read = -1;
        return m_logged;
    }

private:
    rlimit m_before{};
    void (*m_signal)(int) = nullptr;
    int m_read = -1;
    int m_stderr = -1;
    std::string m_logged;
};

}  // namespace qv::testing
