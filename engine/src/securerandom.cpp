/*
 * Fills a buffer from getrandom and falls back to /dev/urandom for whatever that call did not
 * deliver, then writes each byte as two lower-case hex digits.
 */
#include "securerandom.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// From the kernel's generator; the device file serves where the call is missing.
void fill(unsigned char *out, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        // Interrupted calls are retried, and any other failure or a zero return leaves the rest to
        // the device file, which continues from got.
        const ssize_t n = ::getrandom(out + got, size - got, 0);
        if (n > 0) {
            got += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (got == size)
        return;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "no secure random source");
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n > 0) {
            got += std::size_t(n);
        } else if (!(n < 0 && errno == EINTR)) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "no secure random source");
        }
    }
    ::close(fd);
}

} // namespace

std::string secureRandomHex(std::size_t bytes)
{
    std::vector<unsigned char> raw(bytes);
    fill(raw.data(), raw.size());
    static const char *hex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // The high nibble comes first, so byte 0xa7 becomes "a7".
        out += hex[b >> 4];
        out += hex[b & 0xf];
    }
    return out;
}
