// The clock that the soak and its test child share: microseconds of the
// system's monotonic clock, the same for every process of the machine, so that
// the child's log and the soak's own times can be compared.
#ifndef RELAY_TESTS_SOAK_CLOCK_H
#define RELAY_TESTS_SOAK_CLOCK_H

#include <cstdint>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <time.h>
#endif

namespace soak {

// Safe in a signal handler (clock_gettime is async-signal-safe).
inline std::int64_t nowMicroseconds()
{
#ifdef _WIN32
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::int64_t>(count.QuadPart / frequency.QuadPart * 1000000 +
                                     count.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
#endif
}

} // namespace soak

#endif
