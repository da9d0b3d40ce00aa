// Measures a recording of raw stereo s16le: where the sound is, how loud and at
// what pitch, for the tests that check real audio output.
//   pcm_check FILE [RATE]
// Prints key=value lines:
//   loud_ms   time from the first to the last loud 10 ms window (RMS above 100)
//   first_ms  where the first loud window starts in the file
//   rms       RMS of the left channel over the loud span, 50 ms trimmed at each end
//   freq      Hz, from the left channel's rising zero crossings over that span
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: pcm_check FILE [RATE]\n", stderr);
        return 2;
    }
    const long rate = argc > 2 ? std::atol(argv[2]) : 48000;
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<double> left(raw.size() / 4);
    for (std::size_t i = 0; i < left.size(); ++i) {
        auto lo = static_cast<std::uint8_t>(raw[4 * i]);
        auto hi = static_cast<std::uint8_t>(raw[4 * i + 1]);
        left[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    const std::size_t win = static_cast<std::size_t>(rate / 100);
    long first = -1, last = -1;
    for (std::size_t w = 0; w + win <= left.size(); w += win) {
        double sum = 0;
        for (std::size_t i = w; i < w + win; ++i) sum += left[i] * left[i];
        if (std::sqrt(sum / static_cast<double>(win)) > 100.0) {
            if (first < 0) first = static_cast<long>(w);
            last = static_cast<long>(w + win);
        }
    }
    if (first < 0) {
        std::printf("loud_ms=0\nfirst_ms=-1\nrms=0\nfreq=0\n");
        return 0;
    }
    std::printf("loud_ms=%ld\nfirst_ms=%ld\n", (last - first) * 1000 / rate, first * 1000 / rate);
    const long trim = rate / 20;
    long a = first + trim, b = last - trim;
    if (b <= a) {
        a = first;
        b = last;
    }
    double sum = 0;
    long rising = 0, firstCross = -1, lastCross = -1;
    for (long i = a; i < b; ++i) {
        sum += left[i] * left[i];
        if (i > a && left[i - 1] < 0 && left[i] >= 0) {
            if (firstCross < 0) firstCross = i;
            lastCross = i;
            ++rising;
        }
    }
    std::printf("rms=%.1f\n", std::sqrt(sum / static_cast<double>(b - a)));
    double freq = rising > 1 ? static_cast<double>(rising - 1) * static_cast<double>(rate) /
                                   static_cast<double>(lastCross - firstCross)
                             : 0.0;
    std::printf("freq=%.1f\n", freq);
    return 0;
}
