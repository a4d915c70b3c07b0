// Reading tiles back, and writing files so that no reader sees one half written.
#include "pyramid/dzi_private.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace dzi {

std::string errorText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns its text, which may not be the buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

namespace {

std::atomic<unsigned long> tempCount{0};

bool writeAll(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool readWhole(const std::string &path, Bytes *out, std::string *why)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read " + path + ": " + errorText(errno);
        return false;
    }
    out->clear();
    unsigned char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = "cannot read " + path + ": " + errorText(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        out->insert(out->end(), buffer, buffer + n);
    }
    close(fd);
    return true;
}

std::string tempName(const std::string &path)
{
    return path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(tempCount++);
}

// The temporary name is unique among this process's threads and checked against other
// processes by creating it exclusively; new files take 0666 less the umask, as any other
// file would.
bool writeAtomic(const std::string &path, const unsigned char *data, size_t size,
                 std::string *why)
{
    std::string temp;
    int fd;
    do {
        temp = tempName(path);
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EEXIST);
    if (fd < 0) {
        *why = "cannot write " + path + ": " + errorText(errno);
        return false;
    }
    int error = 0;
    if (!writeAll(fd, data, size)) error = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error == 0) return true;
    unlink(temp.c_str());
    *why = "cannot write " + path + ": " + errorText(error != 0 ? error : EIO);
    return false;
}

} // namespace dzi
