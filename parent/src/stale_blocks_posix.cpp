// The sweep of /dev/shm as a run starts: block names that a parent left when
// it died before its relay attached (a SIGKILL in that moment), removed once
// their creator is gone, and only where the object is a block of the
// library's own making.
#include "common.h"
#include "platform.h"
#include "unique_fd.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relay::detail {

namespace {

// How long a name of a dead creator must have been left alone (its
// modification time, set as it is made) before it is taken for a leftover: a creator in another process-id namespace that
// shares /dev/shm cannot be seen, and its names live only until its relay
// attaches (a few milliseconds).
constexpr time_t staleAfterSeconds = 10;

// The creator's process id in a name of the library's form,
// "relay-PID-SEQUENCE-RANDOM" (as /dev/shm lists it); 0 for any other name.
pid_t creatorOf(const char* name)
{
    if (std::strncmp(name, "relay-", 6) != 0) {
        return 0;
    }
    const char* at = name + 6;
    long long numbers[3] = {0, 0, 0};
    for (int part = 0; part < 3; ++part) {
        if (*at < '0' || *at > '9') {
            return 0;
        }
        while (*at >= '0' && *at <= '9') {
            numbers[part] = numbers[part] * 10 + (*at - '0');
            if (numbers[part] > INT32_MAX) {
                return 0;
            }
            ++at;
        }
        if (part < 2 && *at++ != '-') {
            return 0;
        }
    }
    return *at == '\0' ? static_cast<pid_t>(numbers[0]) : 0;
}

} // namespace

namespace {

// Whether the object open on `fd` is a leftover block of the library's own
// making: a regular file of this user's with one name, untouched for
// staleAfterSeconds, of a block's size, whose bytes lie as the library lays
// a block out. Read with pread, never mapped: a file that shrinks meanwhile
// is a short read here, not a fault.
bool isLeftoverBlock(int fd, const struct stat& status, uid_t us, time_t now)
{
    if (!S_ISREG(status.st_mode) || status.st_uid != us || status.st_nlink != 1 ||
        now - status.st_mtime < staleAfterSeconds || status.st_size <= static_cast<off_t>(commandOffset) ||
        status.st_size > static_cast<off_t>(largestLibraryBlock)) {
        return false;
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = ::pread(fd, &bytes[got], bytes.size() - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            return false; // unreadable, or shorter than it was
        }
        got += static_cast<std::size_t>(read);
    }
    return isLibraryBlock(bytes);
}

} // namespace

void removeStaleBlocks() noexcept
{
    DIR* directory = ::opendir("/dev/shm");
    if (directory == nullptr) {
        return; // no shared-memory directory to look in: nothing can be told
    }
    const int place = ::dirfd(directory);
    const uid_t us = ::geteuid();
    const pid_t self = ::getpid();
    const time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(directory)) {
        const pid_t creator = creatorOf(entry->d_name);
        if (creator <= 0 || creator == self) {
            continue;
        }
        // A creator that is there (ours or another user's: EPERM) keeps its
        // names, and so does a process that now has its number: a name is
        // removed only where no process has the creator's id at all.
        if (::kill(creator, 0) == 0 || errno != ESRCH) {
            continue;
        }
        // What the name leads to, seen before anything is opened: only a
        // file of this user's is opened at all (opening a fifo, even without
        // waiting, would let its writer through and break its next write).
        struct stat named{};
        if (::fstatat(place, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != us) {
            continue;
        }
        // Looked at through a descriptor of its own: never through a link,
        // never waiting, and the object seen before.
        const UniqueFd fd(::openat(place, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status{};
        if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != us ||
            status.st_dev != named.st_dev || status.st_ino != named.st_ino) {
            continue;
        }
        if (!isLeftoverBlock(fd.get(), status, us, now)) {
            continue; // another program's file under a name of our form
        }
        // The name must still lead to the object that was looked at. What
        // remains is the moment between this look and the unlink, for which
        // no call exists that removes a name only while it leads to a given
        // object: in /dev/shm (sticky, as it is made) only this user or
        // root can take this user's name away and put another object under
        // it, so only a process of this same user that does so in that
        // moment has its new object removed.
        struct stat stillThere{};
        if (::fstatat(place, entry->d_name, &stillThere, AT_SYMLINK_NOFOLLOW) != 0 || stillThere.st_dev != status.st_dev ||
            stillThere.st_ino != status.st_ino) {
            continue;
        }
        ::unlinkat(place, entry->d_name, 0);
    }
    ::closedir(directory);
}

} // namespace relay::detail
