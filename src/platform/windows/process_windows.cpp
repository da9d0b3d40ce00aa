// Child processes (Windows): CreateProcessW with two anonymous pipes.
//
// The child's pipe ends must be inheritable, but a plain bInheritHandles start
// hands the child every inheritable handle of the process, including those that
// another thread has just made for its own child. The handle list attribute
// restricts inheritance to exactly the child's three standard handles.
//
// CREATE_NO_WINDOW gives a console program a console without a window, so
// PowerShell neither flashes a window nor attaches to ours (we have none).
//
// Unlike a pid, a process handle stays valid after the process has exited until
// we close it, so kill() after wait() is harmless and needs no lock.
#include "platform/windows/handles.hpp"  // first: <winsock2.h> before <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/windows/utf16.hpp"

namespace calvenor::platform {
namespace {

// The one place where a Win32 error becomes an Error; reasons worded as the Linux
// adapter's strerror() words them.
std::unexpected<Error> toError(std::string_view step, DWORD native) {
    switch (native) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return fail(Code::NotFound, step, "No such file or directory");
    case ERROR_ACCESS_DENIED:
        return fail(Code::Io, step, "Permission denied");
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:  // the reader closed its end while we wrote
        return fail(Code::Closed, step, "Broken pipe");
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return fail(Code::Io, step, "Cannot allocate memory");
    case ERROR_BAD_EXE_FORMAT:
        return fail(Code::Io, step, "Exec format error");
    case ERROR_NO_UNICODE_TRANSLATION:
        return fail(Code::Invalid, step, "not valid UTF-8");
    default:
        return fail(Code::Io, step, "Windows error " + std::to_string(native));
    }
}

// One argument as the C runtime's and CommandLineToArgvW's parser reads it back:
// quoted when it is empty or holds blanks or quotes; inside quotes, backslashes
// are literal except before a quote, where they are doubled (and the quote
// escaped), and before the closing quote.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// The program's own name follows simpler rules (no escapes: it runs to the next
// quote), and a Windows file name cannot contain a quote, so plain quoting does.
std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const auto& a : args) {
        line += L' ';
        appendQuoted(line, a);
    }
    return line;
}

// Owns an initialised PROC_THREAD_ATTRIBUTE_LIST.
class AttributeList {
public:
    explicit AttributeList(DWORD count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, count, 0, &size)) {
            list_ = nullptr;
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_ != nullptr) {
            ::DeleteProcThreadAttributeList(list_);
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsChild final : public ChildProcess {
public:
    WindowsChild(UniqueHandle process, UniqueHandle input, UniqueHandle output)
        : process_(std::move(process)), input_(std::move(input)), output_(std::move(output)) {}

    ~WindowsChild() override {
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), INFINITE);
        }
    }

    Status write(std::string_view bytes) override {
        if (!input_) {
            return fail(Code::Closed, "write to helper", "input already closed");
        }
        while (!bytes.empty()) {
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
            DWORD wrote = 0;
            if (!::WriteFile(input_.get(), bytes.data(), piece, &wrote, nullptr)) {
                return toError("write to helper", ::GetLastError());
            }
            bytes.remove_prefix(wrote);
        }
        return {};
    }

    void closeInput() override { input_.reset(); }

    Result<std::size_t> read(std::span<char> into) override {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(into.size(), std::size_t{1} << 30));
        DWORD got = 0;
        if (!::ReadFile(output_.get(), into.data(), want, &got, nullptr)) {
            const DWORD native = ::GetLastError();
            if (native == ERROR_BROKEN_PIPE) {
                return std::size_t{0};  // every writer has closed its end: the end of the output
            }
            return toError("read from helper", native);
        }
        return static_cast<std::size_t>(got);
    }

    void kill() override { ::TerminateProcess(process_.get(), 1); }

    void wait() override { ::WaitForSingleObject(process_.get(), INFINITE); }

private:
    UniqueHandle process_;
    UniqueHandle input_;   // ours: the write end of the child's standard input
    UniqueHandle output_;  // ours: the read end of the child's standard output
};

// An anonymous pipe whose one end (the child's) is inheritable.
struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

std::optional<Pipe> makePipe(bool childReads) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) {
        return std::nullopt;
    }
    Pipe p{UniqueHandle(r), UniqueHandle(w)};
    // Our end must not be inherited, or the child would hold its own pipe open.
    const HANDLE ours = childReads ? p.write.get() : p.read.get();
    if (!::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0)) {
        return std::nullopt;
    }
    return p;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& program, const std::vector<std::string>& args) {
    const std::string step = "start " + program;
    const auto wideProgram = toUtf16(program);
    if (!wideProgram) {
        return toError(step, ERROR_NO_UNICODE_TRANSLATION);
    }
    std::vector<std::wstring> wideArgs;
    for (const auto& a : args) {
        auto w = toUtf16(a);
        if (!w) {
            return toError(step, ERROR_NO_UNICODE_TRANSLATION);
        }
        wideArgs.push_back(std::move(*w));
    }

    auto input = makePipe(true);
    if (!input) {
        return toError("create the helper's input pipe", ::GetLastError());
    }
    auto output = makePipe(false);
    if (!output) {
        return toError("create the helper's output pipe", ::GetLastError());
    }
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul) {
        return toError("open the null device", ::GetLastError());
    }

    HANDLE inherited[3] = {input->read.get(), output->write.get(), nul.get()};
    AttributeList attributes(1);
    if (attributes.get() == nullptr ||
        !::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        return toError(step, ::GetLastError());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input->read.get();
    startup.StartupInfo.hStdOutput = output->write.get();
    startup.StartupInfo.hStdError = nul.get();
    startup.lpAttributeList = attributes.get();

    std::wstring line = commandLine(*wideProgram, wideArgs);  // CreateProcessW may write into it
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(wideProgram->c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &info)) {
        return toError(step, ::GetLastError());
    }
    UniqueHandle thread(info.hThread);  // not needed; closed at once
    // The child holds its own copies now; ours must go, or the child would never
    // see the end of its input and we would never see the end of its output.
    input->read.reset();
    output->write.reset();
    return std::make_unique<WindowsChild>(UniqueHandle(info.hProcess), std::move(input->write),
                                          std::move(output->read));
}

}  // namespace calvenor::platform
