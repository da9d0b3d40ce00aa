/*
 * Holds the arithmetic and texts declared in layout.hpp: hit testing and slider maths for the
 * painted controls, decoding a mouse lParam, and building the labels, status line, messages and
 * reg.exe arguments. Everything depends only on the header's constants and the arguments, so
 * results can be checked without a window.
 */
#include "app/windows/layout.hpp"

namespace calvenor::shell {

namespace {

// Both ends are inclusive: kPlayBox reacts from x 25 to 130, one pixel past its paint.
bool inside(const Rect& r, int x, int y) { return x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h; }

}  // namespace

Hit hitTest(int x, int y, bool editing) {
    // Tested before the editing check so the link also works in the editing mode; it has no right
    // bound.
    if (x >= 295 && y >= 115 && y <= 148) return Hit::logoLink;
    if (editing) return Hit::none;
    if (inside(kPlayBox, x, y)) return Hit::playPause;
    if (inside(kStopBox, x, y)) return Hit::stop;
    if (inside(kPinBox, x, y)) return Hit::pin;
    if (inside(kNameBox, x, y)) return Hit::name;
    if (inside(kSmartBox, x, y)) return Hit::smartSwitch;
    // Wider and taller than the painted track so that the knob is easy to catch.
    if (x >= 90 && x <= 400 && y >= 205 && y <= 245) return Hit::slider;
    return Hit::none;
}

// x 245 gives 145 * 100 / 290 = 50; x 90 gives -1000 / 290 = -3, and x 400 gives 103.
int sliderValue(int x) { return (x - kTrack.x) * 100 / kTrack.w; }

// A volume of 50 gives 50 * 290 / 100 = 145 pixels.
int levelLength(std::int64_t volume) { return static_cast<int>(volume * kTrack.w / 100); }

Point pointFromLParam(std::uint64_t lParam) {
    // Sign-extends each half, so a low word of 0xFFF6 gives x = -10 for a point left of the client
    // area.
    auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(lParam & 0xFFFF));
    auto y = static_cast<std::int16_t>(static_cast<std::uint16_t>((lParam >> 16) & 0xFFFF));
    return {x, y};
}

std::string_view playPauseLabel(std::string_view state, bool pauseAction) {
    // pauseAction shows PAUSE even when the state word is not "PLAYING".
    if (state == "PLAYING" || pauseAction) return "\u23F8 PAUSE";
    return "\u25B6 PLAY";
}

std::string smartSwitchLabel(bool on) { return std::string("| SMART AUDIO SWITCH | ") + (on ? "ON" : "OFF"); }

// An error outranks the stream check; with neither, "A_B" becomes "A B".
std::string statusText(std::string_view lastError, bool hasStream, std::string_view word) {
    if (!lastError.empty()) return "Audio error - retry connection";
    if (!hasStream) return "Waiting for tablet connection";
    std::string s(word);
    for (char& c : s)
        if (c == '_') c = ' ';
    return s;
}

bool startsMinimized(std::span<const std::string> args, bool firstRun) {
    // args[0] is the program itself. On a first run the window is shown even when the switch is
    // present.
    return args.size() >= 2 && args[1] == kBackgroundSwitch && !firstRun;
}

std::string firstRunMessage(std::string_view pin) {
    std::string s = "Your pairing PIN: ";
    s += pin;
    s += "\nRight-click the tray icon to change it.\nAllow access on your private network if Windows asks.";
    return s;
}

std::string pinMessage(std::string_view pin) { return "PIN: " + std::string(pin); }

std::string connectFirstMessage(std::string_view addresses) {
    return "Connect from CALVENOR on the tablet first.\nIP: " + std::string(addresses);
}

std::vector<std::string> startupArgs(bool on, std::string_view installed) {
    // The installed path is quoted inside the value so a path with blanks stays one program;
    // commandLine later escapes those quotes for reg.exe.
    if (!on) return {"delete", std::string(kRunKey), "/v", std::string(kRunValue), "/f"};
    std::string data = "\"" + std::string(installed) + "\" " + std::string(kBackgroundSwitch);
    return {"add", std::string(kRunKey), "/v", std::string(kRunValue), "/t", "REG_SZ", "/d", data, "/f"};
}

EditPurpose editPurpose(bool forName) {
    // The limits of 80 and 4 set the edit field's maximum length.
    if (forName) return {"Receiver name", "Save name", 80, "Receiver name"};
    return {"Set 4-digit PIN (clears paired devices)", "Save PIN", 4, "PIN"};
}

}  // namespace calvenor::shell
