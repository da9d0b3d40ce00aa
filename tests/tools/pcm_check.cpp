// Measures a recording of raw stereo s16le: where the sound is, how long and loud
// it is and at what pitch, for the tests that check real audio output. The level
// and pitch are medians, so that a short underrun on a busy machine (a gap of
// silence in the recording) does not skew them.
//   pcm_check FILE [RATE]
// Prints key=value lines:
//   loud_ms    time from the first to the last loud 10 ms window (RMS above 100)
//   played_ms  time in loud 10 ms windows (loud_ms less the gaps)
//   first_ms   where the first loud window starts in the file
//   rms        median RMS of the left channel over 50 ms windows that are all loud
//   freq       Hz, from the median period between rising zero crossings
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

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
    auto rmsOf = [&](std::size_t from, std::size_t n) {
        double sum = 0;
        for (std::size_t i = from; i < from + n; ++i) sum += left[i] * left[i];
        return std::sqrt(sum / static_cast<double>(n));
    };

    const auto win = static_cast<std::size_t>(rate / 100);
    std::vector<bool> loud;
    for (std::size_t w = 0; w + win <= left.size(); w += win) loud.push_back(rmsOf(w, win) > 100.0);
    auto first = std::find(loud.begin(), loud.end(), true);
    if (first == loud.end()) {
        std::printf("loud_ms=0\nplayed_ms=0\nfirst_ms=-1\nrms=0\nfreq=0\n");
        return 0;
    }
    const auto a = static_cast<std::size_t>(first - loud.begin());
    const auto b = static_cast<std::size_t>(loud.rend() - std::find(loud.rbegin(), loud.rend(), true));
    const auto played = std::count(loud.begin(), loud.end(), true);
    std::printf("loud_ms=%zu\nplayed_ms=%ld\nfirst_ms=%zu\n", (b - a) * 10, static_cast<long>(played) * 10, a * 10);

    std::vector<double> levels;
    for (std::size_t w = a; w + 5 <= b; w += 5) {
        if (std::all_of(loud.begin() + static_cast<long>(w), loud.begin() + static_cast<long>(w + 5), [](bool x) { return x; })) {
            levels.push_back(rmsOf(w * win, 5 * win));
        }
    }
    std::printf("rms=%.1f\n", median(levels));

    std::vector<double> periods;
    double last = -1;
    for (std::size_t i = a * win + 1; i < b * win; ++i) {
        if (left[i - 1] < 0 && left[i] >= 0) {
            double at = static_cast<double>(i - 1) + left[i - 1] / (left[i - 1] - left[i]);
            if (last >= 0) periods.push_back(at - last);
            last = at;
        }
    }
    double period = median(periods);
    std::printf("freq=%.1f\n", period > 0 ? static_cast<double>(rate) / period : 0.0);
    return 0;
}
