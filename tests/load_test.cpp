// Many runs in a row leave nothing behind; many at once stay intact.
#include "payload.h"
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
// The directory's own open descriptor is listed too when this reads /proc/self/fd, so a result
// serves for comparison with another call, not as an exact number.
std::size_t count(const std::filesystem::path& directory, const std::string& prefix = "")
{
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        // Searching backwards from position 0 can match only at the start of the name, which makes
        // this a prefix test.
        found += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1u : 0u;
    }
    return found;
}

// Linux lists children per thread, so the lists of all the threads are summed; a list that cannot
// be opened adds nothing.
std::size_t childProcesses()
{
    std::size_t children = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "children");
        std::string pid;
        while (file >> pid) {
            ++children;
        }
    }
    return children;
}

// 1,000 runs in a row leave no descriptor, process or shared-memory object
// behind in the parent.
TEST(LoadTest, ThousandRunsLeaveNothingBehind)
{
    // The process id keeps objects of other test processes out of the count.
    const std::string ours = "relay-" + std::to_string(getpid()) + "-";
    const std::size_t descriptors = count("/proc/self/fd");
    const std::size_t objects = count("/dev/shm", ours);
    const std::size_t children = childProcesses();
    for (int i = 0; i < 1000; ++i) {
        const support::Result result = support::run(support::child({"text", "x"}));
        ASSERT_EQ(result.outcome.ending(), relay::Ending::outputEnded) << "run " << i << ": " << result.outcome.describe();
        ASSERT_EQ(result.output, "x");
    }
    EXPECT_EQ(count("/proc/self/fd"), descriptors);
    EXPECT_EQ(count("/dev/shm", ours), objects);
    EXPECT_EQ(childProcesses(), children);
}
#endif

// 32 runs at once, each relaying 1 MiB of seeded random bytes: all intact.
TEST(LoadTest, ThirtyTwoRunsAtOnceStayIntact)
{
    const std::size_t size = support::underWine() ? 16u << 10 : 1u << 20;
    std::vector<std::future<bool>> runs;
    for (std::uint64_t seed = 1; seed <= 32; ++seed) {
        // Forcing a thread per run makes them overlap; a deferred one would start only in get().
        // The seed is copied because the loop changes it, and differing seeds expose bytes that
        // strayed between runs.
        runs.push_back(std::async(std::launch::async, [seed, size] {
            const support::Result result = support::run(support::child({"random", std::to_string(seed), std::to_string(size)}));
            return result.outcome.ending() == relay::Ending::outputEnded && result.outcome.zeroByte &&
                   result.output == payload::expected(seed, size);
        }));
    }
    // Collected only after all have started; index 0 is seed 1, hence i + 1.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(runs[i].get()) << "run " << i + 1 << " arrived changed or ended badly";
    }
}

} // namespace
