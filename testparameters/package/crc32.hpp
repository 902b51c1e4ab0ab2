// CRC-32 (the reflected 0xEDB88320 polynomial of zip archives), table-driven,
// sixteen bytes a step.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tp::zip {

// The running CRC of `size` more bytes after `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) noexcept;

class Crc32 {
public:
    void update(const void* data, std::size_t size) noexcept { value_ = crc32(value_, data, size); }
    std::uint32_t value() const noexcept { return value_; }

private:
    std::uint32_t value_ = 0;
};

}  // namespace tp::zip
