#pragma once
// Scoped GDI and menu handles for painting and the tray menu, so every way out of
// a paint or a menu gives its objects back.
#include <utility>

#include "app/windows/win.hpp"

namespace calvenor::shell {

class PaintScope {
public:
    explicit PaintScope(HWND w) : w_(w) { dc_ = BeginPaint(w_, &paint_); }
    ~PaintScope() { EndPaint(w_, &paint_); }
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    HDC dc() const { return dc_; }

private:
    HWND w_;
    PAINTSTRUCT paint_{};
    HDC dc_ = nullptr;
};

class SolidBrush {
public:
    explicit SolidBrush(COLORREF c) : h_(CreateSolidBrush(c)) {}
    ~SolidBrush() {
        if (h_) DeleteObject(h_);
    }
    SolidBrush(const SolidBrush&) = delete;
    SolidBrush& operator=(const SolidBrush&) = delete;
    HBRUSH get() const { return h_; }

private:
    HBRUSH h_;
};

// A memory device context with one object selected into it, put back on the way out.
class MemoryDC {
public:
    MemoryDC(HDC like, HGDIOBJ selected) : dc_(CreateCompatibleDC(like)) {
        if (dc_) old_ = SelectObject(dc_, selected);
    }
    ~MemoryDC() {
        if (!dc_) return;
        SelectObject(dc_, old_);
        DeleteDC(dc_);
    }
    MemoryDC(const MemoryDC&) = delete;
    MemoryDC& operator=(const MemoryDC&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
    HGDIOBJ old_ = nullptr;
};

class PopupMenu {
public:
    PopupMenu() : h_(CreatePopupMenu()) {}
    ~PopupMenu() {
        if (h_) DestroyMenu(h_);
    }
    PopupMenu(const PopupMenu&) = delete;
    PopupMenu& operator=(const PopupMenu&) = delete;
    HMENU get() const { return h_; }

private:
    HMENU h_;
};

}  // namespace calvenor::shell
