// Stands in for the PowerShell media helper in tests, speaking the same line
// protocol, and doubles as a plain child for the process adapter's tests.
//
// usage: fake_media_helper MODE [ARG...]
//   model         answers as the real helper would for one local player that
//                 always cooperates: HOLD pauses it ("OK"), RESTORE plays it
//                 again ("LOCAL_PLAYBACK"), CHECK repeats the state, RESET forgets
//   crlf          as model, lines ended by CR LF
//   slow MS       as model, each answer MS milliseconds late
//   silent        reads commands and never answers, nor ends with its input
//   exit          ends at once without reading anything
//   garbage       answers every command with a line that is not an answer
//   long N        answers every command with an N-byte line: blanks, then
//                 LOCAL_PLAYBACK
//   echo-args     prints each further argument on a line of its own and ends
//   cat           copies its input to its output, then floods standard error
//   fds           prints the numbers of its open descriptors above 2 (Linux)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <filesystem>
#endif

namespace {

void emit(const std::string& line, const char* end = "\n") {
    std::fputs(line.c_str(), stdout);
    std::fputs(end, stdout);
    std::fflush(stdout);
}

// One cooperating local player, as the real helper sees it.
int model(const char* end, std::chrono::milliseconds delay) {
    std::string state = "EMPTY";
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "RESET") {
            state = "EMPTY";
        } else if (command == "HOLD" && (state == "EMPTY" || state == "RESUMED")) {
            state = "PAUSED";
        } else if (command == "RESTORE" && state == "PAUSED") {
            state = "RESUMED";
        }
        std::this_thread::sleep_for(delay);
        emit(state == "RESUMED" ? "LOCAL_PLAYBACK" : "OK", end);
    }
    return 0;
}

int silent() {
    std::string command;
    while (std::getline(std::cin, command)) {
    }
    // Only a kill ends it early; the limit keeps a leaked one from lingering.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}

int garbage() {
    const char* lines[] = {"local_playback", "LOCAL_PLAYBACK OK", "\x01\xff", ""};
    std::string command;
    for (unsigned i = 0; std::getline(std::cin, command); ++i) {
        emit(lines[i % 4]);
    }
    return 0;
}

int longLines(std::size_t n) {
    const std::string word = "LOCAL_PLAYBACK";
    const std::string line = std::string(n > word.size() ? n - word.size() : 0, ' ') + word;
    std::string command;
    while (std::getline(std::cin, command)) {
        emit(line);
    }
    return 0;
}

int cat() {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
        std::fwrite(buf, 1, n, stdout);
    }
    std::fflush(stdout);
    // More than any pipe buffer: if standard error were a pipe nobody reads, this
    // would block and the parent would never see our output end.
    const std::string flood(1 << 20, 'e');
    std::fwrite(flood.data(), 1, flood.size(), stderr);
    return 0;
}

int fds() {
#ifndef _WIN32
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The iterator's own descriptor, open on this very folder, is no leak.
        const bool ownListing = target.starts_with("/proc/") && target.ends_with("/fd");
        if (fd > 2 && !ownListing) {
            emit(std::to_string(fd) + " " + target);
        }
    }
#endif
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Exact bytes both ways: the text mode would add and strip carriage returns.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string mode = argc > 1 ? argv[1] : "model";
    const auto number = [&](long fallback) { return argc > 2 ? std::atol(argv[2]) : fallback; };
    if (mode == "model") return model("\n", std::chrono::milliseconds(0));
    if (mode == "crlf") return model("\r\n", std::chrono::milliseconds(0));
    if (mode == "slow") return model("\n", std::chrono::milliseconds(number(5000)));
    if (mode == "silent") return silent();
    if (mode == "exit") return 3;
    if (mode == "garbage") return garbage();
    if (mode == "long") return longLines(static_cast<std::size_t>(number(70000)));
    if (mode == "cat") return cat();
    if (mode == "fds") return fds();
    if (mode == "echo-args") {
        for (int i = 2; i < argc; ++i) emit(argv[i]);
        return 0;
    }
    std::fprintf(stderr, "fake_media_helper: unknown mode %s\n", mode.c_str());
    return 2;
}
