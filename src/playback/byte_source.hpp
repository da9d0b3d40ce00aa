#pragma once
// What the PCM engine reads from: a response body, or a test's canned bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace calvenor {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // At least one byte, 0 at the regular end, or the source's error (a cancelled
    // read fails with the error the source reports).
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

}  // namespace calvenor
