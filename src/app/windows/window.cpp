/*
 * Handles the main window's messages and the tray menu's commands. wndProc routes mouse, timer,
 * tray and menu messages to press(), command(), popup() and show(). These act on the receiver
 * through the shared state record and ask for a repaint through invalidate(). Exit runs
 * DestroyWindow, whose WM_DESTROY calls exitSequence: the tray icon is removed, the stream is
 * stopped, local media are closed, and only then is the quit message posted. The always-on-top
 * setting persists as the presence of the window preference file.
 */
#include "app/windows/window.hpp"

#include "app/windows/editing.hpp"
#include "app/windows/install.hpp"
#include "app/windows/layout.hpp"
#include "app/windows/paint.hpp"
#include "app/windows/state.hpp"
#include "app/windows/tray.hpp"
#include "app/windows/wide.hpp"
#include "platform/fs.hpp"
#include "platform/interfaces.hpp"
#include "receiver/status_line.hpp"

namespace calvenor::shell {

namespace {

// Explorer announces a restart with this message; the icons it had are gone then.
const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");

void openMakerPage() {
    ShellExecuteW(state.hwnd, L"open", wide(kMakerPage).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void press(int x, int y) {
    Receiver& rcv = *state.rcv;
    // The hit areas depend on pinMode, so the same point can mean different controls while the
    // name/PIN editor is open.
    switch (hitTest(x, y, state.pinMode)) {
        case Hit::logoLink:
            openMakerPage();
            break;
        case Hit::playPause:
            // Without a stream there is nothing to toggle, so the box tells the user the local
            // addresses to connect to.
            if (rcv.hasStream()) {
                rcv.toggle();
            } else {
                message(kTitle, connectFirstMessage(state.localIPs));
            }
            break;
        case Hit::stop:
            rcv.stop();
            break;
        case Hit::pin:
            message(kTitle, pinMessage(rcv.pin()));
            break;
        case Hit::name:
            setEditMode(true);
            break;
        case Hit::smartSwitch:
            rcv.toggleSmart();
            break;
        case Hit::slider:
            state.drag = true;
            // Capturing the mouse keeps WM_MOUSEMOVE and WM_LBUTTONUP arriving even when the
            // pointer leaves the window, so the drag always ends with a release.
            SetCapture(state.hwnd);
            rcv.volume(sliderValue(x));
            break;
        case Hit::none:
            break;
    }
}

// Gives local media back and closes its controller before the process ends; the
// servers and the smart loop end with the process.
void exitSequence() {
    removeTrayIcon();
    Receiver& rcv = *state.rcv;
    rcv.stop();
    rcv.smartTick();  // with the stream released, this restores media held for the tablet
    {
        // The lock keeps other threads from replacing or using the media controller while it is
        // closed.
        std::lock_guard lock(rcv.mediaMu);
        if (rcv.media) rcv.media->close();
    }
    PostQuitMessage(0);
}

void startupCommand(bool on) {
    if (auto st = startup(on); !st) message("Startup", st.error().sentence);
}

}  // namespace

LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_TIMER:
            // Each tick re-reads the interface addresses, so a changed network shows up without
            // reopening the window.
            state.localIPs = addresses();
            invalidate();
            return 0;
        case WM_PAINT:
            draw();
            return 0;
        case WM_CLOSE:
            ShowWindow(w, SW_MINIMIZE);  // the close box only minimises; Exit ends the program
            return 0;
        case WM_DESTROY:
            exitSequence();
            return 0;
        case WM_COMMAND:
            // The command id is in the low word of wParam; the high word only says whether it came
            // from a menu, accelerator or control.
            command(LOWORD(wParam));
            return 0;
        case kTrayCallback:
            // For the tray icon's callback message, lParam carries the mouse message that happened
            // on the icon.
            if (lParam == WM_RBUTTONUP) {
                popup();
            } else if (lParam == WM_LBUTTONUP || lParam == WM_LBUTTONDBLCLK) {
                show();
            }
            return 0;
        case WM_RBUTTONUP:
            popup();
            return 0;
        case WM_LBUTTONDOWN: {
            auto p = pointFromLParam(static_cast<std::uint64_t>(lParam));
            press(p.x, p.y);
            return 0;
        }
        case WM_MOUSEMOVE:
            // Only the x coordinate matters, because the slider maps horizontal position to
            // volume.
            if (state.drag) state.rcv->volume(sliderValue(pointFromLParam(static_cast<std::uint64_t>(lParam)).x));
            return 0;
        case WM_LBUTTONUP:
            if (state.drag) {
                state.drag = false;
                ReleaseCapture();
            }
            return 0;
        default:
            // RegisterWindowMessageW returns 0 on failure, and that check keeps WM_NULL (message
            // 0) from re-adding the icon.
            if (msg == taskbarCreated && taskbarCreated != 0) {
                addTrayIcon();
                return 0;
            }
            return DefWindowProcW(w, msg, wParam, lParam);
    }
}

void command(unsigned id) {
    switch (id) {
        case kSaveId:
            saveEdit();
            break;
        case kOpen:
            show();
            break;
        case kShowPin:
            message(kTitle, pinMessage(state.rcv->pin()));
            break;
        case kChangePin:
            setPINMode();
            break;
        case kDisableStartup:
            startupCommand(false);
            break;
        case kEnableStartup:
            startupCommand(true);
            break;
        case kExit:
            // This triggers WM_DESTROY, which runs exitSequence, the only path that ends the
            // program.
            DestroyWindow(state.hwnd);
            break;
        case kAlwaysOnTop:
            toggleTopmost();
            break;
        case kSmartSwitch:
            state.rcv->toggleSmart();
            break;
        case kReceiverName:
            setEditMode(true);
            break;
        default:
            break;
    }
}

void show() {
    state.localIPs = addresses();
    ShowWindow(state.hwnd, SW_RESTORE);
    // Restoring the window can lose its z-order, so the topmost setting is reapplied afterwards.
    applyTopmost();
    SetForegroundWindow(state.hwnd);
    invalidate();
}

void showStartupMinimized() {
    // The first ShowWindow of a process may take its show state from the launcher's
    // start-up information instead; the second one is always obeyed.
    ShowWindow(state.hwnd, SW_SHOWMINNOACTIVE);
    ShowWindow(state.hwnd, SW_SHOWMINNOACTIVE);
}

void applyTopmost() {
    HWND w = state.hwnd;
    // Nothing is done before the window is created.
    if (!w) return;
    SetWindowPos(w, state.alwaysOnTop ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

void toggleTopmost() {
    // Only the file's presence matters: "off" is there for whoever opens it.
    Status st;
    if (state.alwaysOnTop) {
        st = platform::writePrivateFileDurably(state.windowPrefFile, "off");
    } else if (!DeleteFileW(wide(state.windowPrefFile).c_str())) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            st = fail(Code::Io, "remove " + state.windowPrefFile, systemErrorText(e));
    }
    if (!st) {
        message("Always on top", st.error().sentence);
        return;
    }
    // The flag flips only after the file change succeeded; on failure both the setting and the
    // file stay as they were.
    state.alwaysOnTop = !state.alwaysOnTop;
    applyTopmost();
}

void message(std::string_view title, std::string_view text) {
    MessageBoxW(state.hwnd, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONINFORMATION);
}

void invalidate() {
    // TRUE erases the background, so the next WM_PAINT draws on a cleared area.
    if (HWND w = state.hwnd) InvalidateRect(w, nullptr, TRUE);
}

std::string addresses() {
    auto list = platform::listInterfaceAddresses();
    // When listing fails, an empty list is formatted instead of showing an error.
    return privateIPv4Text(list ? *list : std::vector<platform::InterfaceAddress>{});
}

}  // namespace calvenor::shell
