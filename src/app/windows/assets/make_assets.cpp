// Build-time tool: writes logo.bmp and icon.ico into the folder it is given, for the
// resource compiler to embed in the exe.
#include <cstdio>
#include <fstream>
#include <string>

#include "app/windows/assets/art.hpp"

namespace {

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_assets OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    std::string dir = argv[1];
    if (!writeFile(dir + "/logo.bmp", calvenor::art::logoBmp()) || !writeFile(dir + "/icon.ico", calvenor::art::iconIco())) {
        std::fprintf(stderr, "make_assets: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
