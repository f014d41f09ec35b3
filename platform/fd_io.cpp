/*
 * Repeats write() until all bytes are out, moving past what each call accepted so a short write
 * resumes there.
 */
#include "platform/fd_io.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

int write_all(int fd, const void *bytes, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}
