#pragma once
// What the window looks like and how it reacts, as plain numbers and texts: the
// places of the boxes, the hit areas, the slider, the labels and the fixed texts of
// the shell. No Windows header here, so the tables can be checked on any OS.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvenor::shell {

inline constexpr std::string_view kTitle = "Calvenor receiver";
inline constexpr std::string_view kDataFolderName = "Calvenor Receiver";
inline constexpr std::string_view kExeName = "CalvenorReceiver.exe";
inline constexpr std::string_view kTopmostFile = "topmost.off";
inline constexpr std::string_view kBackgroundSwitch = "--background";
inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "CalvenorReceiver";

// The maker's web page, opened by the link in the logo's lower right corner.
// TODO(lead): the real address once the maker has one; a reserved example until then.
inline constexpr std::string_view kMakerPage = "https://example.com/calvenor-receiver";

// Window geometry: the outer size of the fixed-size window and the logo's place.
inline constexpr int kWindowWidth = 455;
inline constexpr int kWindowHeight = 405;
inline constexpr int kLogoX = 10, kLogoY = 8, kLogoWidth = 420, kLogoHeight = 140;

// A painted rectangle: x to x + w - 1, y to y + h - 1.
struct Rect {
    int x, y, w, h;
};

inline constexpr Rect kPlayBox{25, 160, 105, 40};
inline constexpr Rect kStopBox{145, 160, 85, 40};
inline constexpr Rect kPinBox{245, 160, 72, 40};
inline constexpr Rect kNameBox{327, 160, 75, 40};
inline constexpr Rect kSmartBox{25, 277, 362, 36};
inline constexpr Rect kTrack{100, 225, 290, 4};
inline constexpr int kBoxLabelDx = 12, kBoxLabelDy = 10;
inline constexpr int kKnobDx = -6, kKnobY = 218, kKnobWidth = 12, kKnobHeight = 18;
inline constexpr int kVolumeCaptionX = 25, kVolumeCaptionY = 218;
inline constexpr int kVolumeValueX = 395, kVolumeValueY = 214;
inline constexpr int kStatusX = 25, kStatusY = 250;
inline constexpr int kAddressX = 25, kAddressY = 320;
inline constexpr int kCaptionX = 22, kCaptionY = 164;  // the editing mode's caption

// The editing mode's two child controls.
inline constexpr Rect kEditControl{25, 190, 155, 30};
inline constexpr Rect kSaveButton{190, 190, 120, 30};

// Colours as COLORREF values (0x00BBGGRR).
inline constexpr std::uint32_t kBlack = 0x000000;
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr std::uint32_t kBoxGrey = 0x292929;
inline constexpr std::uint32_t kTrackGrey = 0x555555;
inline constexpr std::uint32_t kAmber = 0x00CCFF;

// Command ids: the save button and the tray menu.
inline constexpr unsigned kEditId = 101;
inline constexpr unsigned kSaveId = 102;
inline constexpr unsigned kOpen = 201, kShowPin = 202, kChangePin = 203, kDisableStartup = 204,
                          kEnableStartup = 205, kExit = 206, kAlwaysOnTop = 207, kSmartSwitch = 208,
                          kReceiverName = 209;

struct MenuItem {
    unsigned id;
    std::string_view label;
};

// The tray menu, top to bottom. "Always on top" carries a check mark while on.
inline constexpr MenuItem kMenu[] = {
    {kOpen, "Open"},
    {kShowPin, "Show PIN"},
    {kChangePin, "Change PIN / revoke devices"},
    {kReceiverName, "Receiver name"},
    {kAlwaysOnTop, "Always on top"},
    {kDisableStartup, "Disable automatic startup"},
    {kEnableStartup, "Enable automatic startup"},
    {kSmartSwitch, "Smart Audio Switch ON / OFF"},
    {kExit, "Exit"},
};

// What a left press at a client point hits, in the order the areas are tested.
enum class Hit { none, logoLink, playPause, stop, pin, name, smartSwitch, slider };

// Every bound is inclusive: a box painted from x with width w reacts from x to x + w.
// While editing only the logo link reacts.
Hit hitTest(int x, int y, bool editing);

// The volume for a client x on the slider, before the receiver clamps it to 0..100.
int sliderValue(int x);

// Length of the slider's level bar for a volume of 0..100: 0 to 290 pixels.
int levelLength(std::int64_t volume);

// A mouse message's client point: the low and the next 16 bits of lParam, signed.
struct Point {
    int x, y;
};
Point pointFromLParam(std::uint64_t lParam);

// "⏸ PAUSE" while playing or while the control would pause, else "▶ PLAY".
std::string_view playPauseLabel(std::string_view state, bool pauseAction);

std::string smartSwitchLabel(bool on);

// The status line: a playback error first, then a missing stream, else the status
// word with blanks for underscores.
std::string statusText(std::string_view lastError, bool hasStream, std::string_view word);

// The second argument is exactly "--background" and the configuration already existed.
bool startsMinimized(std::span<const std::string> args, bool firstRun);

std::string firstRunMessage(std::string_view pin);
std::string pinMessage(std::string_view pin);
std::string connectFirstMessage(std::string_view addresses);

// The arguments to reg.exe that add (on) or delete (off) the start-with-logon value.
std::vector<std::string> startupArgs(bool on, std::string_view installed);

// The two purposes of the editing mode.
struct EditPurpose {
    std::string_view caption;
    std::string_view buttonLabel;
    int limit;
    std::string_view errorTitle;
};
EditPurpose editPurpose(bool forName);

}  // namespace calvenor::shell
