#include "app/windows/tray.hpp"

#include <algorithm>

#include "app/windows/gdi.hpp"
#include "app/windows/layout.hpp"
#include "app/windows/state.hpp"
#include "app/windows/wide.hpp"
#include "app/windows/window.hpp"

namespace calvenor::shell {

// The full layout of the record, hBalloonIcon included, is the one every Windows
// since Vista takes.
static_assert(sizeof(NOTIFYICONDATAW) == 976);

void addTrayIcon() {
    NOTIFYICONDATAW& t = state.tray;
    t = NOTIFYICONDATAW{};
    t.cbSize = sizeof(NOTIFYICONDATAW);
    t.hWnd = state.hwnd;
    t.uID = 1;
    t.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    t.uCallbackMessage = kTrayCallback;
    t.hIcon = state.iconH;
    std::wstring tip = wide(kTitle);
    std::size_t n = std::min(tip.size(), std::size(t.szTip) - 1);
    std::copy_n(tip.begin(), n, t.szTip);
    Shell_NotifyIconW(NIM_ADD, &t);
}

void removeTrayIcon() { Shell_NotifyIconW(NIM_DELETE, &state.tray); }

void popup() {
    PopupMenu menu;
    if (!menu.get()) return;
    for (const auto& item : kMenu) {
        UINT flags = MF_STRING;
        if (item.id == kAlwaysOnTop && state.alwaysOnTop) flags |= MF_CHECKED;
        AppendMenuW(menu.get(), flags, item.id, wide(item.label).c_str());
    }
    POINT point{};
    GetCursorPos(&point);
    // Windows closes a tracked menu on a click elsewhere only when its owner is the
    // foreground window.
    SetForegroundWindow(state.hwnd);
    auto id = TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_RIGHTBUTTON, point.x, point.y, 0, state.hwnd, nullptr);
    command(static_cast<unsigned>(id));
}

}  // namespace calvenor::shell
