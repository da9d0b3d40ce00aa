#pragma once
// The shell's state: one record for the process, touched only on the main thread
// except `hwnd`, which the receiver's tasks read through the repaint hook.
#include <atomic>
#include <string>

#include "app/windows/win.hpp"
#include "receiver/receiver.hpp"

namespace calvenor::shell {

struct State {
    Receiver* rcv = nullptr;
    std::atomic<HWND> hwnd{nullptr};
    HBITMAP bitmap = nullptr;  // the logo; none when it failed to load
    HICON iconH = nullptr;
    NOTIFYICONDATAW tray{};    // kept for the icon's removal
    std::string installed;     // full path of the installed exe
    std::string windowPrefFile;
    bool alwaysOnTop = true;
    std::string localIPs;
    bool drag = false;      // the volume slider holds the mouse
    bool pinMode = false;   // the name/PIN editing mode is on
    bool nameMode = false;  // it edits the name; false: the PIN
    HWND edit = nullptr;
    HWND saveBtn = nullptr;
};

extern State state;

}  // namespace calvenor::shell
