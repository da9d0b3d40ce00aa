# Debian 12 packages the build and the tests need; sourced by the two set-up scripts.
CALVENOR_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev node-llhttp nlohmann-json3-dev libpulse-dev libbenchmark-dev)
CALVENOR_TEST_PACKAGES=(googletest g++-mingw-w64-x86-64-posix wine wine64 openssl curl iproute2 util-linux procps pulseaudio pulseaudio-utils gupnp-tools)
# The desktop shell's tests: a virtual display, clicks, window lookup and screenshots.
CALVENOR_TEST_PACKAGES+=(xvfb xdotool x11-utils imagemagick)
# The Windows target's OpenSSL, built from Debian's source package (scripts/openssl-mingw.sh).
CALVENOR_TEST_PACKAGES+=(dpkg-dev perl make)
# The fuzz targets: libFuzzer with clang 16 and its libc++ (clang 14 cannot compile
# libstdc++ 12's std::expected).
CALVENOR_TEST_PACKAGES+=(clang-16 libc++-16-dev libc++abi-16-dev libfuzzer-16-dev)

install_packages() {
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y "$@"
}
