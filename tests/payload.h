// A reproducible payload: the test child writes it, the tests rebuild it.
#ifndef RELAY_TESTS_PAYLOAD_H
#define RELAY_TESTS_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace payload {

class Generator {
public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next()
    {
        // splitmix64
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

struct Chunk {
    int stream; // 1 standard output, 2 standard error
    std::string bytes;
};

// Cuts `total` seeded random bytes into chunks of 1 to 4096 bytes, each for
// one of the two streams; calls `emit` for each chunk in order.
template <typename Emit>
void generate(std::uint64_t seed, std::size_t total, Emit emit)
{
    Generator random(seed);
    std::size_t done = 0;
    while (done < total) {
        const std::uint64_t choice = random.next();
        std::size_t size = 1 + static_cast<std::size_t>(choice % 4096);
        if (size > total - done) {
            size = total - done;
        }
        Chunk chunk{(choice >> 32) & 1 ? 2 : 1, std::string(size, '\0')};
        for (char& byte : chunk.bytes) {
            byte = static_cast<char>(random.next() & 0xFF);
        }
        emit(chunk);
        done += size;
    }
}

inline std::string expected(std::uint64_t seed, std::size_t total)
{
    std::string all;
    generate(seed, total, [&](const Chunk& chunk) { all += chunk.bytes; });
    return all;
}

} // namespace payload

#endif
