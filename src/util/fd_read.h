// Reading a descriptor straight into a string, with no buffer in between.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace qv {

// Appends what one read(2) of at most `most` bytes gives, retried on EINTR;
// returns read's result (0 at the end, -1 with errno set on failure).
inline ssize_t append_read(int fd, std::string& bytes, std::size_t most) {
    ssize_t got = 0;
    // g++ 12 may hand the operation a larger size than asked for, so the
    // place to read to is taken before.
    const std::size_t used = bytes.size();
    bytes.resize_and_overwrite(used + most, [&](char* data, std::size_t) {
        do got = ::read(fd, data + used, most);
        while (got < 0 && errno == EINTR);
        return used + static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    return got;
}

}  // namespace qv
