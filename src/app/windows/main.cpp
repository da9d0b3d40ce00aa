// CalvenorReceiver.exe: one instance per logon, installed into the user's local
// application data and started with the logon; a small window and a tray icon in
// front of the receiver's servers.
#include <memory>
#include <vector>

#include "app/windows/assets.hpp"
#include "app/windows/install.hpp"
#include "app/windows/layout.hpp"
#include "app/windows/seams.hpp"
#include "app/windows/state.hpp"
#include "app/windows/tray.hpp"
#include "app/windows/wide.hpp"
#include "app/windows/window.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "server/serve.hpp"

namespace calvenor::shell {

State state;

namespace {

constexpr wchar_t kMutexName[] = L"Local\\CalvenorReceiverApp";
constexpr wchar_t kClassName[] = L"CalvenorReceiverWin";
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;  // fixed size, no maximise
static_assert(kWindowStyle == 0x00CA0000);

std::string environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return narrow(value);
}

std::vector<std::string> arguments() {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return args;
    for (int i = 0; i < n; ++i) args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

HWND createWindow() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wndclass{};
    wndclass.lpfnWndProc = wndProc;
    wndclass.hInstance = instance;
    wndclass.hIcon = state.iconH;
    wndclass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512))  /* IDC_ARROW */;
    wndclass.lpszClassName = kClassName;
    RegisterClassW(&wndclass);
    std::wstring title = wide(kTitle);
    // Created hidden: start-up decides between showing it and starting minimised.
    return CreateWindowExW(0, kClassName, title.c_str(), kWindowStyle, CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth,
                           kWindowHeight, nullptr, nullptr, instance, nullptr);
}

void messageLoop() {
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int run() {
    // The window and its messages belong to this thread, the process's main one.
    platform::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, kMutexName));
    if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return 0;  // another copy runs: leave silently

    std::string base = environment(L"LOCALAPPDATA");
    std::string dir = fullPath(base.empty() ? std::string(kDataFolderName) : base + "\\" + std::string(kDataFolderName));
    (void)platform::createPrivateDirs(dir);  // a failure shows in the steps that need the folder
    state.windowPrefFile = dir + "\\" + std::string(kTopmostFile);
    if (exists(state.windowPrefFile)) state.alwaysOnTop = false;
    state.installed = dir + "\\" + std::string(kExeName);

    if (!samePath(runningExePath(), state.installed)) {
        installAndRelaunch(state.installed, mutex);
        return 0;
    }

    static SystemClock clock;
    bool firstRun = false;
    auto loaded = load(dir, clock, &firstRun);
    if (!loaded) {
        message(kTitle, loaded.error().sentence);
        return 0;
    }
    // The receiver and its servers live until the process ends: their tasks end with
    // it, and nothing waits for them on the way out.
    Receiver& rcv = *loaded->release();
    state.rcv = &rcv;
    wireSeams(rcv);
    auto service = serve(rcv);
    if (!service) {
        message(kTitle, service.error().sentence);
        return 0;
    }
    service->release();

    writeAssets(dir);
    state.bitmap = static_cast<HBITMAP>(
        LoadImageW(nullptr, wide(dir + "\\logo.bmp").c_str(), IMAGE_BITMAP, 0, 0, LR_LOADFROMFILE));
    state.iconH = static_cast<HICON>(
        LoadImageW(nullptr, wide(dir + "\\icon.ico").c_str(), IMAGE_ICON, 32, 32, LR_LOADFROMFILE));

    HWND hwnd = createWindow();
    if (!hwnd) {
        message(kTitle, "Unable to create window");
        return 0;
    }
    state.hwnd = hwnd;
    applyTopmost();
    // Set after the window exists, so every task that sees the hook sees the window.
    rcv.setNotify(invalidate);
    state.localIPs = addresses();
    SetTimer(hwnd, kRefreshTimer, kRefreshMs, nullptr);
    addTrayIcon();

    std::vector<std::string> args = arguments();
    if (startsMinimized(args, firstRun)) {
        showStartupMinimized();
    } else {
        show();
    }
    if (firstRun) message(kTitle, firstRunMessage(rcv.pin()));
    messageLoop();
    return 0;
}

}  // namespace
}  // namespace calvenor::shell

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return calvenor::shell::run(); }
