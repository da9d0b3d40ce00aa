#pragma once
// The main window's behaviour: its messages, mouse areas and commands, showing and
// minimising, the always-on-top setting, message boxes and repaint requests.
#include <string>
#include <string_view>

#include "app/windows/win.hpp"

namespace calvenor::shell {

inline constexpr UINT kTrayCallback = WM_APP + 1;
inline constexpr UINT_PTR kRefreshTimer = 1;
inline constexpr UINT kRefreshMs = 5000;

LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);

// Carries out a save-button or tray-menu command; ids without a meaning do nothing.
void command(unsigned id);

void show();
void showStartupMinimized();
void applyTopmost();
void toggleTopmost();

// A modal information box, owned by the window once it exists.
void message(std::string_view title, std::string_view text);

// Asks for a repaint; the one shell operation other threads call.
void invalidate();

// The PC's private IPv4 addresses as the window shows them.
std::string addresses();

}  // namespace calvenor::shell
