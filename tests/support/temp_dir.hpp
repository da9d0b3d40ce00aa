/*
 * Gives each test its own folder under the system temp directory, plus helpers to read and write
 * whole files there byte for byte.
 */
#pragma once
// A fresh folder per test, removed afterwards.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace calvenor::test {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The steady-clock stamp keeps names apart across processes, and the counter keeps them
        // apart within one.
        path_ = std::filesystem::temp_directory_path() /
                ("calvenor-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // Removal errors go into ec, so the destructor never throws.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string str() const { return path_.generic_string(); }
    std::string file(const std::string& name) const { return (path_ / name).generic_string(); }

private:
    std::filesystem::path path_;
};

inline std::string readText(const std::string& path) {
    // A missing file yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace calvenor::test
