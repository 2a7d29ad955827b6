#include "util/random.h"

#include "util/hash.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>

namespace qv {

[[noreturn]] static void no_randomness() {
    std::fputs("quorvane: the system gives no random bytes; stopping\n", stderr);
    std::terminate();
}

// OpenSSL draws from the same kernel source but has its own seeding path,
// so it can still answer where getrandom is missing (old kernels, seccomp).
static void fill_from_openssl(char* out, std::size_t n) {
    while (n > 0) {
        const int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out), chunk) != 1)
            no_randomness();
        out += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t filled = 0;
    while (filled < n) {
        // Without flags getrandom blocks until the pool is ready and then
        // never runs short, so only signals cut a call short.
        const ssize_t got = getrandom(out.data() + filled, n - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
            fill_from_openssl(out.data() + filled, n - filled);
            break;
        }
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    return hex_lower(random_bytes(bytes));
}

}  // namespace qv
