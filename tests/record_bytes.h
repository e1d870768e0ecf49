// The extension record's bytes as a parent of the protocol writes them, for
// the tests and the soak that build control blocks by hand.
#pragma once

#include "relay/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace record_bytes {

// Stores `value` little-endian in `size` bytes at `offset`.
inline void put(std::string& bytes, std::size_t offset, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    }
}

// What follows a block of `blockSize` bytes that ends with `commandText`
// (its line feed included): the padding to the record's alignment, then the
// record asking for `flags`, its checksum over the text and the record.
inline std::string after(std::size_t blockSize, const std::string& commandText, std::uint32_t flags,
                         std::uint32_t abortSignal = 0, std::uint64_t parent = 0)
{
    std::string padding((RELAY_RECORD_ALIGNMENT - blockSize % RELAY_RECORD_ALIGNMENT) % RELAY_RECORD_ALIGNMENT, '\0');
    std::string record(RELAY_RECORD_SIZE, '\0');
    std::memcpy(&record[0], RELAY_RECORD_TAG, RELAY_RECORD_TAG_SIZE);
    put(record, RELAY_RECORD_VERSION_OFFSET, RELAY_RECORD_VERSION, 2);
    put(record, RELAY_RECORD_LENGTH_OFFSET, RELAY_RECORD_SIZE, 2);
    put(record, RELAY_RECORD_FLAGS_OFFSET, flags, 4);
    put(record, RELAY_RECORD_PARENT_OFFSET, parent, 8);
    put(record, RELAY_RECORD_ABORT_SIGNAL_OFFSET, abortSignal, 4);
    unsigned long crc = RelayChecksum(0, reinterpret_cast<const unsigned char*>(commandText.data()),
                                      static_cast<unsigned long>(commandText.size()));
    crc = RelayChecksum(crc, reinterpret_cast<const unsigned char*>(record.data()),
                        static_cast<unsigned long>(record.size()));
    put(record, RELAY_RECORD_CHECKSUM_OFFSET, crc, 4);
    return padding + record;
}

} // namespace record_bytes
