/*
 * Draws the receiver's logo and icon in software and encodes them as files. Shapes are painted
 * onto a float RGBA Canvas, each pixel covered by 4 x 4 samples and composited with "over". emblem
 * and lettering combine disc, pill and rect into the pictures. byte quantises each channel to 0 to
 * 255, and infoHeader serves both formats. logoBmp writes a 24-bit BMP, and iconIco writes an ICO
 * holding four 32-bit images. Rows are written bottom-up in both.
 */
#include "app/windows/assets/art.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace calvenor::art {

namespace {

// Each channel runs from 0 to 1; byte() clamps anything outside that range.
struct Colour {
    float r, g, b;
};

constexpr Colour kAmber{1.0f, 0.8f, 0.0f};  // the window's amber, #FFCC00
constexpr Colour kWhite{1.0f, 1.0f, 1.0f};
constexpr Colour kGrey{0.62f, 0.62f, 0.62f};
constexpr Colour kBlack{0.0f, 0.0f, 0.0f};

// Straight (not premultiplied) colour with coverage in `a`.
struct Pixel {
    float r = 0, g = 0, b = 0, a = 0;
};

// Holds w * h pixels row by row, all fully transparent at the start. at() does no bounds check, so
// x must lie in [0, w) and y in [0, h).
class Canvas {
public:
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<std::size_t>(w * h)) {}
    int width() const { return w_; }
    int height() const { return h_; }
    const Pixel& at(int x, int y) const { return px_[static_cast<std::size_t>(y * w_ + x)]; }

    // Paints `colour` wherever `inside` holds within the box (x0, y0)-(x1, y1), edges
    // smoothed by 4 x 4 samples a pixel.
    template <class Inside>
    void paint(float x0, float y0, float x1, float y1, const Inside& inside, Colour c) {
        // The box is clipped to the canvas, and floor/ceil take in edge pixels that are only
        // partly covered; x0 = 302.5 and x1 = 310.2 visit columns 302 to 310.
        int left = std::max(0, static_cast<int>(std::floor(x0))), top = std::max(0, static_cast<int>(std::floor(y0)));
        int right = std::min(w_, static_cast<int>(std::ceil(x1))), bottom = std::min(h_, static_cast<int>(std::ceil(y1)));
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                // Samples sit at the sub-pixel centres 0.125, 0.375, 0.625 and 0.875. Coverage is
                // hits / 16, so 8 hits blend at 0.5.
                int hits = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx)
                        if (inside(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / 4.0f,
                                   static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / 4.0f))
                            ++hits;
                if (hits) blend(px_[static_cast<std::size_t>(y * w_ + x)], c, static_cast<float>(hits) / 16.0f);
            }
        }
    }

    // A half-open test: a rect on whole-pixel edges covers each of its pixels fully, so the font
    // squares come out sharp.
    void rect(float x, float y, float w, float h, Colour c) {
        paint(x, y, x + w, y + h, [=](float px, float py) { return px >= x && px < x + w && py >= y && py < y + h; }, c);
    }

    void disc(float cx, float cy, float r, Colour c) {
        paint(cx - r, cy - r, cx + r, cy + r,
              [=](float px, float py) { return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r; }, c);
    }

    // A bar with round ends, as the bars of a level meter.
    void pill(float x, float y, float w, float h, Colour c) {
        // The ends are half-circles of radius w / 2. std::clamp needs y + r <= y + h - r, so h
        // must be at least w.
        float r = w / 2;
        paint(
            x, y, x + w, y + h,
            [=](float px, float py) {
                if (px < x || px >= x + w) return false;
                // Clamping moves the circle's centre along the bar. In the straight middle only
                // the horizontal distance counts, and near each end the test becomes a circle
                // centred r from that end.
                float cy = std::clamp(py, y + r, y + h - r);
                return (px - (x + r)) * (px - (x + r)) + (py - cy) * (py - cy) <= r * r;
            },
            c);
    }

private:
    // Straight-alpha "over". Amber at a = 1 replaces the pixel, and a = 0.5 on a transparent pixel
    // gives pure amber at alpha 0.5, because the colour sum is divided by the new alpha. `out` is
    // 0 only when a and p.a are both 0.
    static void blend(Pixel& p, Colour c, float a) {
        float out = a + p.a * (1 - a);
        if (out <= 0) return;
        p.r = (c.r * a + p.r * p.a * (1 - a)) / out;
        p.g = (c.g * a + p.g * p.a * (1 - a)) / out;
        p.b = (c.b * a + p.b * p.a * (1 - a)) / out;
        p.a = out;
    }

    int w_, h_;
    std::vector<Pixel> px_;
};

// A 5 x 7 pixel font, only the letters the images spell.
struct Glyph {
    char c;
    std::array<std::string_view, 7> rows;
};
constexpr Glyph kFont[] = {
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
    {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
    {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'N', {"#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "## ##", "#   #"}},
    {'>', {"#    ", " #   ", "  #  ", "   # ", "  #  ", " #   ", "#    "}},
};

// Draws `text` with its top-left corner at (x, y), each font pixel `scale` pixels wide.
void lettering(Canvas& c, std::string_view text, int x, int y, int scale, Colour colour) {
    for (char ch : text) {
        for (const auto& g : kFont) {
            // A character missing from kFont, such as a space, draws nothing but still takes its
            // width.
            if (g.c != ch) continue;
            for (int row = 0; row < 7; ++row)
                for (int col = 0; col < 5; ++col)
                    if (g.rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] == '#')
                        c.rect(static_cast<float>(x + col * scale), static_cast<float>(y + row * scale),
                               static_cast<float>(scale), static_cast<float>(scale), colour);
        }
        x += 6 * scale;  // five pixels of glyph and one of space
    }
}

// The emblem of both images: an amber disc with a black five-bar level meter,
// drawn in a square of `size` pixels at (x, y).
void emblem(Canvas& c, float x, float y, float size) {
    c.disc(x + size / 2, y + size / 2, size / 2, kAmber);
    // Bar heights as fractions of `size`, mirrored about the middle bar.
    const float heights[] = {0.30f, 0.52f, 0.70f, 0.52f, 0.30f};
    float bar = size * 0.09f, gap = size * 0.05f;
    // Centres the five bars and four gaps. With size 108 they take 70.2 pixels, so at x = 16 the
    // first bar starts at 16 + 54 - 35.1 = 34.9.
    float left = x + size / 2 - (5 * bar + 4 * gap) / 2;
    for (int i = 0; i < 5; ++i) {
        float h = size * heights[i];
        c.pill(left + static_cast<float>(i) * (bar + gap), y + (size - h) / 2, bar, h, kBlack);
    }
}

// Little-endian, as BMP and ICO store numbers; only the low 16 bits of `v` are written.
void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// 0.5 maps to lround(127.5) = 128.
std::uint8_t byte(float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// The 40-byte info header shared by both formats. A positive height means the rows are stored
// bottom-up, which is why every pixel loop counts y down.
void infoHeader(std::string& s, int w, int h, int bits, std::uint32_t imageSize) {
    put32(s, 40);
    put32(s, static_cast<std::uint32_t>(w));
    put32(s, static_cast<std::uint32_t>(h));
    put16(s, 1);
    put16(s, static_cast<std::uint32_t>(bits));
    put32(s, 0);  // BI_RGB: uncompressed
    put32(s, imageSize);
    put32(s, 2835);  // 72 dpi
    put32(s, 2835);
    put32(s, 0);
    put32(s, 0);
}

std::string iconImage(int size) {
    Canvas c(size, size);
    emblem(c, 0, 0, static_cast<float>(size));
    // One mask bit per pixel, each row padded to 4 bytes: size 16 gives 4 bytes, and 48 gives (79
    // / 32) * 4 = 8.
    std::uint32_t maskRow = static_cast<std::uint32_t>((size + 31) / 32 * 4);
    std::uint32_t colourBytes = static_cast<std::uint32_t>(size * size * 4);
    std::string s;
    // Icon images state twice their height: the colour rows and then the mask rows.
    infoHeader(s, size, size * 2, 32, colourBytes + maskRow * static_cast<std::uint32_t>(size));
    // BGRA with straight alpha, bottom row first, 4 bytes a pixel and never padded.
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const Pixel& p = c.at(x, y);
            s += static_cast<char>(byte(p.b));
            s += static_cast<char>(byte(p.g));
            s += static_cast<char>(byte(p.r));
            s += static_cast<char>(byte(p.a));
        }
    }
    // The AND mask marks fully transparent pixels, for readers that ignore alpha.
    for (int y = size - 1; y >= 0; --y) {
        std::string row(maskRow, '\0');
        for (int x = 0; x < size; ++x)
            if (byte(c.at(x, y).a) == 0) row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        s += row;
    }
    return s;
}

}  // namespace

std::string logoBmp() {
    constexpr int w = 420, h = 140;
    Canvas c(w, h);
    emblem(c, 16, 16, 108);
    lettering(c, "CALVENOR", 146, 28, 5, kAmber);
    lettering(c, "RECEIVER", 148, 76, 3, kWhite);
    // The lower right corner is the window's link to the maker's page.
    lettering(c, "WEBSITE >", 302, 114, 2, kGrey);
    c.rect(302, 133, 106, 1, kGrey);

    const std::uint32_t imageSize = w * h * 3;  // 1260-byte rows need no padding
    std::string s = "BM";
    // The file's total size: the 14-byte file header, the 40-byte info header and 420 * 140 * 3 =
    // 176400 pixel bytes, 176454 in all.
    put32(s, 14 + 40 + imageSize);
    put32(s, 0);
    // Pixel data begins right after the two headers, at byte 54.
    put32(s, 14 + 40);
    infoHeader(s, w, h, 24, imageSize);
    for (int y = h - 1; y >= 0; --y) {
        for (int x = 0; x < w; ++x) {
            const Pixel& p = c.at(x, y);  // on black: coverage darkens the colour
            s += static_cast<char>(byte(p.b * p.a));
            s += static_cast<char>(byte(p.g * p.a));
            s += static_cast<char>(byte(p.r * p.a));
        }
    }
    return s;
}

std::string iconIco() {
    // The image count written below must match this list's four entries.
    const int sizes[] = {16, 32, 48, 64};
    std::vector<std::string> images;
    for (int size : sizes) images.push_back(iconImage(size));
    std::string s;
    // The icon directory: a reserved zero, the type and the number of images.
    put16(s, 0);
    put16(s, 1);  // an icon, not a cursor
    put16(s, 4);
    // The first image begins after the 6-byte directory and one 16-byte entry for each of the 4
    // images, at byte 70.
    std::uint32_t offset = 6 + 16 * 4;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Width and height each take one byte here, which fits every size in the list.
        s += static_cast<char>(sizes[i]);
        s += static_cast<char>(sizes[i]);
        s += '\0';  // no palette
        s += '\0';
        put16(s, 1);
        put16(s, 32);
        put32(s, static_cast<std::uint32_t>(images[i].size()));
        put32(s, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    // Images follow in the same order as their entries, so each recorded offset points at its own
    // image.
    for (const auto& image : images) s += image;
    return s;
}

}  // namespace calvenor::art
