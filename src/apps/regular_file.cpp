#include "apps/regular_file.h"

#include "util/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

RegularFileRead failed(int error_number) {
    return RegularFileRead{.outcome = RegularFileRead::Outcome::Failed, .error = os_error_text(error_number)};
}

}  // namespace

RegularFileRead read_regular_file(const std::filesystem::path& path, std::optional<std::size_t> limit) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    if (file.fd < 0) return failed(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return failed(errno);
    if (!S_ISREG(info.st_mode)) return RegularFileRead{.outcome = RegularFileRead::Outcome::NotRegular};
    if (limit && static_cast<std::size_t>(info.st_size) > *limit)
        return RegularFileRead{.outcome = RegularFileRead::Outcome::TooBig};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // A file that grew while it was read is measured by what was read.
        if (limit && bytes.size() > *limit) return RegularFileRead{.outcome = RegularFileRead::Outcome::TooBig};
    }
    return RegularFileRead{.outcome = RegularFileRead::Outcome::Read, .bytes = std::move(bytes)};
}

}  // namespace qv
