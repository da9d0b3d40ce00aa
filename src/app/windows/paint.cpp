#include "app/windows/paint.hpp"

#include <string>

#include "app/windows/gdi.hpp"
#include "app/windows/layout.hpp"
#include "app/windows/state.hpp"
#include "app/windows/wide.hpp"

namespace calvenor::shell {

namespace {

// Right and bottom edges excluded; one brush per call, as cheap as the window needs.
void fill(HDC dc, int x, int y, int w, int h, std::uint32_t colour) {
    RECT rect{x, y, x + w, y + h};
    SolidBrush brush(colour);
    FillRect(dc, &rect, brush.get());
}

// In the context's default font: no font is ever selected.
void text(HDC dc, int x, int y, std::string_view s, std::uint32_t colour) {
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colour);
    std::wstring w = wide(s);  // every text here lies in the BMP: units = characters
    TextOutW(dc, x, y, w.c_str(), static_cast<int>(w.size()));
}

void box(HDC dc, const Rect& r, std::string_view label) {
    fill(dc, r.x, r.y, r.w, r.h, kBoxGrey);
    text(dc, r.x + kBoxLabelDx, r.y + kBoxLabelDy, label, kAmber);
}

}  // namespace

void draw() {
    PaintScope paint(state.hwnd);
    HDC dc = paint.dc();
    RECT client{};
    GetClientRect(state.hwnd, &client);
    fill(dc, 0, 0, client.right, client.bottom, kBlack);
    if (state.bitmap) {
        MemoryDC logo(dc, state.bitmap);
        if (logo.get()) BitBlt(dc, kLogoX, kLogoY, kLogoWidth, kLogoHeight, logo.get(), 0, 0, SRCCOPY);
    }
    if (state.pinMode) {
        // The edit control and its button paint themselves below the caption.
        text(dc, kCaptionX, kCaptionY, editPurpose(state.nameMode).caption, kWhite);
        return;
    }

    Receiver& rcv = *state.rcv;
    auto snap = rcv.snapshot();
    bool pauseAction;
    std::string word;
    {
        std::lock_guard lock(rcv.mu);
        pauseAction = rcv.pauseActionLocked();
        word = rcv.actualLocked();
    }

    box(dc, kPlayBox, playPauseLabel(snap.state, pauseAction));
    box(dc, kStopBox, "Stop");
    box(dc, kPinBox, "PIN");
    box(dc, kNameBox, "NAME");
    text(dc, kVolumeCaptionX, kVolumeCaptionY, "Volume", kWhite);
    int level = levelLength(snap.volume);
    fill(dc, kTrack.x, kTrack.y, kTrack.w, kTrack.h, kTrackGrey);
    fill(dc, kTrack.x, kTrack.y, level, kTrack.h, kAmber);
    fill(dc, kTrack.x + level + kKnobDx, kKnobY, kKnobWidth, kKnobHeight, kAmber);
    text(dc, kVolumeValueX, kVolumeValueY, std::to_string(snap.volume), kWhite);
    text(dc, kStatusX, kStatusY, statusText(snap.lastError, rcv.hasStream(), word), kWhite);
    box(dc, kSmartBox, smartSwitchLabel(rcv.smartEnabled()));
    text(dc, kAddressX, kAddressY, "IP: " + state.localIPs, kAmber);
}

}  // namespace calvenor::shell
