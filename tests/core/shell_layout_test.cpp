// The desktop window's rules as tables: where a press lands, what the slider and the
// labels show, which start is minimised, and the reg.exe command line.
#include <gtest/gtest.h>

#include "app/windows/command_line.hpp"
#include "app/windows/layout.hpp"

namespace calvenor::shell {
namespace {

// Bounds include both edges. For example, the play/pause button covers x 25..130 and y 160..200,
// the logo link starts at x 295 and spans y 115..148, and the slider covers x 90..400 and y
// 205..245. Each case sits on an edge or just past it.
TEST(ShellHitTest, InclusiveBoundsInTheirOrder) {
    struct Case {
        int x, y;
        bool editing;
        Hit want;
    } cases[] = {
        {295, 115, false, Hit::logoLink}, {294, 115, false, Hit::none},     {1000, 148, false, Hit::logoLink},
        {400, 149, false, Hit::none},     {300, 114, false, Hit::none},     {25, 160, false, Hit::playPause},
        {130, 200, false, Hit::playPause}, {131, 180, false, Hit::none},    {24, 180, false, Hit::none},
        {130, 201, false, Hit::none},     {145, 160, false, Hit::stop},     {230, 200, false, Hit::stop},
        {245, 180, false, Hit::pin},      {317, 180, false, Hit::pin},      {318, 180, false, Hit::none},
        {327, 160, false, Hit::name},     {402, 200, false, Hit::name},     {403, 180, false, Hit::none},
        {25, 277, false, Hit::smartSwitch}, {387, 313, false, Hit::smartSwitch}, {388, 300, false, Hit::none},
        {90, 205, false, Hit::slider},    {400, 245, false, Hit::slider},   {89, 225, false, Hit::none},
        {245, 246, false, Hit::none},     {401, 225, false, Hit::none},     {245, 204, false, Hit::none},
        // While editing only the logo link reacts.
        {300, 120, true, Hit::logoLink},  {50, 180, true, Hit::none},       {200, 225, true, Hit::none},
        {100, 290, true, Hit::none},
    };
    // The message names the failing point and whether editing was on.
    for (const auto& c : cases)
        EXPECT_EQ(hitTest(c.x, c.y, c.editing), c.want) << c.x << "," << c.y << (c.editing ? " editing" : "");
}

// x 100 gives 0 and x 390 gives 100, a 290-pixel span. x 90 gives −3 and x 400 gives 103, so
// values outside the track are not clamped. x 99 gives 0 rather than −1 because division truncates
// toward zero.
TEST(ShellSlider, ValueAndLevelTruncateTowardZero) {
    struct Case {
        int x, value;
    } values[] = {{100, 0}, {245, 50}, {390, 100}, {99, 0}, {90, -3}, {400, 103}, {101, 0}, {103, 1}};
    for (const auto& c : values) EXPECT_EQ(sliderValue(c.x), c.value) << c.x;

    struct Level {
        int volume, length;
    } levels[] = {{0, 0}, {1, 2}, {50, 145}, {70, 203}, {99, 287}, {100, 290}};
    // Volume 1 maps to 2 of 290 pixels (2.9 truncated), and volume 99 maps to 287.
    for (const auto& c : levels) EXPECT_EQ(levelLength(c.volume), c.length) << c.volume;
    // The knob spans 94 + L to 105 + L: volume 50 puts it at 239..250.
    EXPECT_EQ(kTrack.x + levelLength(50) + kKnobDx, 239);
}

// The low 16 bits are x and the high 16 bits are y, each read as signed: 0x00F5 is 245, 0x00C8 is
// 200, 0xFFFF is −1 and 0xFFFE is −2.
TEST(ShellMouse, PointIsTwoSignedHalves) {
    EXPECT_EQ(pointFromLParam(0x00C800F5).x, 245);
    EXPECT_EQ(pointFromLParam(0x00C800F5).y, 200);
    EXPECT_EQ(pointFromLParam(0xFFFEFFFF).x, -1);  // captured moves left of and above the window
    EXPECT_EQ(pointFromLParam(0xFFFEFFFF).y, -2);
}

TEST(ShellLabels, PlayPauseStatusAndSmartSwitch) {
    // PAUSE shows when the state is exactly "PLAYING" or the second argument is true. The
    // lowercase "playing" case shows that the state match is case-sensitive.
    EXPECT_EQ(playPauseLabel("PLAYING", false), "\u23F8 PAUSE");
    EXPECT_EQ(playPauseLabel("STOPPED", true), "\u23F8 PAUSE");
    EXPECT_EQ(playPauseLabel("PAUSED_PLAYBACK", false), "\u25B6 PLAY");
    EXPECT_EQ(playPauseLabel("playing", false), "\u25B6 PLAY");

    // A non-empty error gives the retry text whatever the state is.
    EXPECT_EQ(statusText("dial failed", false, "DISCONNECTED"), "Audio error - retry connection");
    EXPECT_EQ(statusText("", false, "CALVENOR_ACTIVE"), "Waiting for tablet connection");
    // In the case shown, the state is displayed with underscores turned into spaces.
    EXPECT_EQ(statusText("", true, "WAITING_FOR_STREAM"), "WAITING FOR STREAM");

    EXPECT_EQ(smartSwitchLabel(true), "| SMART AUDIO SWITCH | ON");
    EXPECT_EQ(smartSwitchLabel(false), "| SMART AUDIO SWITCH | OFF");
}

// Only an exact, case-sensitive "--background" in the second position counts, and only after the
// first run. Later arguments are ignored, and an empty argument list yields false.
TEST(ShellStart, MinimisedOnlyForBackgroundAsSecondArgumentAfterFirstRun) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        bool firstRun, want;
    } cases[] = {
        {{"app.exe", "--background"}, false, true},
        {{"app.exe", "--background"}, true, false},
        {{"app.exe", "--Background"}, false, false},
        {{"app.exe", "x", "--background"}, false, false},
        {{"app.exe", "--background", "x"}, false, true},
        {{"app.exe"}, false, false},
        {{}, false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(startsMinimized(c.args, c.firstRun), c.want);
}

TEST(ShellTexts, MessagesMenuAndEditPurposes) {
    EXPECT_EQ(firstRunMessage("0427"),
              "Your pairing PIN: 0427\nRight-click the tray icon to change it.\n"
              "Allow access on your private network if Windows asks.");
    EXPECT_EQ(pinMessage("0427"), "PIN: 0427");
    EXPECT_EQ(connectFirstMessage("No private IPv4"), "Connect from CALVENOR on the tablet first.\nIP: No private IPv4");

    // The ids follow the menu's display order, not numeric order, so this list pins the order of
    // entries.
    const unsigned ids[] = {201, 202, 203, 209, 207, 204, 205, 208, 206};
    ASSERT_EQ(std::size(kMenu), std::size(ids));
    for (std::size_t i = 0; i < std::size(ids); ++i) EXPECT_EQ(kMenu[i].id, ids[i]) << kMenu[i].label;

    // true selects the name editor, limited to 80 characters; false selects the PIN editor,
    // limited to 4.
    EXPECT_EQ(editPurpose(true).buttonLabel, "Save name");
    EXPECT_EQ(editPurpose(true).limit, 80);
    EXPECT_EQ(editPurpose(false).caption, "Set 4-digit PIN (clears paired devices)");
    EXPECT_EQ(editPurpose(false).limit, 4);
    EXPECT_EQ(editPurpose(false).errorTitle, "PIN");
    EXPECT_TRUE(kMakerPage.starts_with("https://example.com/"));
}

TEST(ShellStartup, RegArgumentsAndTheirCommandLine) {
    const std::string installed = "C:\\Users\\Ann Lee\\AppData\\Local\\Calvenor Receiver\\CalvenorReceiver.exe";
    auto add = startupArgs(true, installed);
    // The add form has nine arguments. Index 6 is the /d switch and index 7 is its data: the
    // quoted executable path followed by --background.
    ASSERT_EQ(add.size(), 9u);
    EXPECT_EQ(add[1], "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_EQ(add[7], "\"" + installed + "\" --background");
    EXPECT_EQ(startupArgs(false, installed),
              (std::vector<std::string>{"delete", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                        "CalvenorReceiver", "/f"}));
    const std::vector<std::string> data = {add[6], add[7]};
    // The path contains spaces, so the data argument is wrapped in quotes and each inner quote
    // becomes \".
    EXPECT_EQ(commandLine("C:\\Windows\\system32\\reg.exe", data),
              "C:\\Windows\\system32\\reg.exe /d "
              "\"\\\"C:\\Users\\Ann Lee\\AppData\\Local\\Calvenor Receiver\\CalvenorReceiver.exe\\\" --background\"");
}

// A quote in the input becomes \", and backslashes are doubled only when a quote, or the added
// closing quote, follows them. An argument with no blank and no quote is left unchanged, a tab
// counts as a blank, and an empty argument becomes a pair of quotes.
TEST(ShellStartup, QuotingFollowsTheRuntimeSplittingRules) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir\\", "C:\\dir\\"},                // no blank: left alone
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},    // a trailing backslash doubled before the closing quote
        {"x\\\"y", "\"x\\\\\\\"y\""},              // backslash then quote: 2n + 1 backslashes
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace calvenor::shell
