// The embedded images: file forms the Windows image loader takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "app/windows/assets/art.hpp"

namespace calvenor::art {
namespace {

// Reads four bytes at at as a little-endian value, which is the byte order of both BMP and ICO
// headers. The unsigned char cast keeps bytes of 0x80 and above from sign-extending. There is no
// bounds check, so each test asserts the size first.
std::uint32_t u32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}
// Reads two little-endian bytes, widened to uint32 so they compare directly with unsigned
// literals.
std::uint32_t u16(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
}

TEST(ShellAssets, LogoIsABottomUp24BitBmpOf420By140) {
    std::string bmp = logoBmp();
    // The size is 54 header bytes plus 140 rows of 1260 bytes: 54 + 176400 = 176454. Each row is
    // 420 pixels times 3 bytes, already a multiple of 4, so rows carry no padding.
    ASSERT_EQ(bmp.size(), 176454u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(u32(bmp, 2), 176454u);
    // The pixel offset of 54 is the 14-byte file header plus the 40-byte info header checked next.
    // Width and height are at 18 and 22, bits per pixel at 28, and the compression field at 30 is
    // 0 for uncompressed.
    EXPECT_EQ(u32(bmp, 10), 54u);
    EXPECT_EQ(u32(bmp, 14), 40u);
    EXPECT_EQ(u32(bmp, 18), 420u);
    EXPECT_EQ(u32(bmp, 22), 140u);  // positive: bottom-up
    EXPECT_EQ(u16(bmp, 28), 24u);
    EXPECT_EQ(u32(bmp, 30), 0u);
    // The top-left corner is black like the window, and the emblem's amber shows.
    std::size_t topLeft = 54 + 139u * 1260;
    // Bottom-up storage puts the image's top row last, at row index 139.
    EXPECT_EQ(bmp.substr(topLeft, 3), std::string(3, '\0'));
    // Image row 70 is stored at row 139 − 70 = 69, and x 20 is 20 × 3 = 60 bytes into that row.
    std::size_t emblemEdge = 54 + (139u - 70) * 1260 + 20 * 3;  // x 20, y 70: inside the disc, left of the bars
    EXPECT_EQ(bmp.substr(emblemEdge, 3), std::string("\x00\xCC\xFF", 3));
}

// Checks the 6-byte header (reserved 0, type 1, count 4), four 16-byte directory entries, and the
// images packed back to back in directory order, the first one at 6 + 64 = 70.
TEST(ShellAssets, IconHasFour32BitImagesThatFitTheirDirectory) {
    std::string ico = iconIco();
    // The header and the whole directory must be present before any entry is read.
    ASSERT_GE(ico.size(), 6u + 4 * 16);
    EXPECT_EQ(u16(ico, 0), 0u);
    EXPECT_EQ(u16(ico, 2), 1u);
    ASSERT_EQ(u16(ico, 4), 4u);
    const unsigned sizes[] = {16, 32, 48, 64};
    std::size_t end = 6 + 4 * 16;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t e = 6 + 16 * i;
        unsigned size = sizes[i];
        EXPECT_EQ(static_cast<unsigned char>(ico[e]), size);
        EXPECT_EQ(static_cast<unsigned char>(ico[e + 1]), size);
        EXPECT_EQ(u16(ico, e + 6), 32u);
        std::uint32_t bytes = u32(ico, e + 8), offset = u32(ico, e + 12);
        EXPECT_EQ(offset, end);
        // The 1-bit AND mask pads each row to 32 bits. For size 16 that is 4 bytes × 16 rows = 64,
        // so the entry's byte count is 40 + 1024 + 64 = 1128.
        std::uint32_t mask = (size + 31) / 32 * 4 * size;
        EXPECT_EQ(bytes, 40 + size * size * 4 + mask);
        EXPECT_EQ(u32(ico, offset + 4), size);
        EXPECT_EQ(u32(ico, offset + 8), 2 * size);  // colour rows, then mask rows
        EXPECT_EQ(u16(ico, offset + 14), 32u);
        end = offset + bytes;
    }
    // The file ends exactly where the last image ends, so no bytes trail it.
    EXPECT_EQ(ico.size(), end);
}

}  // namespace
}  // namespace calvenor::art
