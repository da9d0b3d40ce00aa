// The sound server's client library is opened on demand: a missing one is a clear
// reason, never a crash at the first call.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/pulse_library.hpp"

namespace calvenor::platform {
namespace {

TEST(PulseLibrary, MissingLibraryGivesItsReasonEveryTime) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string why;
        EXPECT_EQ(openPulseLibrary("libcalvenor-no-such-library.so.0", &why), nullptr);
        EXPECT_NE(why.find("libcalvenor-no-such-library.so.0"), std::string::npos) << why;
    }
}

TEST(PulseLibrary, LibraryWithoutTheFunctionsIsRefused) {
    std::string why;
    EXPECT_EQ(openPulseLibrary("libc.so.6", &why), nullptr);
    EXPECT_NE(why.find("has no pa_"), std::string::npos) << why;
}

TEST(PulseLibrary, SystemLibraryResolvesEveryFunctionOnce) {
    std::string why;
    const PulseLibrary* lib = pulseLibrary(&why);
    ASSERT_NE(lib, nullptr) << why;
    EXPECT_NE(lib->pa_stream_write, nullptr);
    EXPECT_NE(lib->pa_usec_to_bytes, nullptr);
    EXPECT_EQ(pulseLibrary(nullptr), lib);
}

}  // namespace
}  // namespace calvenor::platform
