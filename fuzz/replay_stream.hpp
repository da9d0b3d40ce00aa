#pragma once
// A byte stream that replays a fuzz input as the peer's bytes and then closes, for
// the targets that read off a connection. Reads hand out pieces of varying size, so
// the parsers also meet an input cut at arbitrary points, not only in one block.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>

#include "platform/net.hpp"

namespace calvenor::fuzz {

class ReplayStream final : public platform::ByteStream {
public:
    ReplayStream(const std::uint8_t* data, std::size_t size, std::string remote = "192.168.1.20:50000")
        : data_(data), size_(size), remote_(std::move(remote)), step_(size % 7) {}

    Result<std::size_t> readSome(std::span<std::uint8_t> buf, platform::Deadline) override {
        if (shut_) return fail(Code::Closed, "read", "stream shut down");
        if (at_ == size_) return std::size_t{0};
        // Piece sizes follow from the input's length alone: the same input always
        // arrives the same way, which keeps crashes reproducible.
        static constexpr std::size_t kPieces[] = {1, 3, 17, 64, 500, 4096, 65536};
        const std::size_t piece = kPieces[step_++ % std::size(kPieces)];
        const std::size_t n = std::min({buf.size(), size_ - at_, piece});
        std::memcpy(buf.data(), data_ + at_, n);
        at_ += n;
        return n;
    }

    Status writeAll(std::span<const std::uint8_t> data, platform::Deadline) override {
        if (shut_) return fail(Code::Closed, "write", "stream shut down");
        written.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }

    void shutdown() override { shut_ = true; }
    std::string remoteAddress() const override { return remote_; }

    std::string written;  // everything the code under test sent back

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::string remote_;
    std::size_t step_;
    bool shut_ = false;
};

}  // namespace calvenor::fuzz
