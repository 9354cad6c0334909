// The Windows side of the test helpers: child processes. DPAPI needs no
// keyring, so there is nothing to lock.
#include <algorithm>

#include <windows.h>

#include "support/sandbox.h"

namespace vd::test {
namespace {

// Two passes: with no buffer the call returns the UTF-16 length, then the second pass fills a
// string of exactly that size. The empty case returns first, since a length of 0 would make the
// call fail.
std::wstring wide(std::string const& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument as the child's command-line parser reads it back.
std::wstring quoted(std::wstring const& arg) {
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are counted and only written once the next character is known. Before a
        // quote they are doubled and one more escapes the quote, so `a\"b` becomes `"a\\\"b"`.
        // Before anything else they stay as they were.
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out.push_back(c);
    }
    // Backslashes at the end are doubled so that the closing quote is not escaped: `C:\d\` becomes
    // `"C:\d\\"`.
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// The handle is inheritable so the child gets it through `STARTF_USESTDHANDLES`. The share flags
// let the test read or delete the output files while the child still writes them.
HANDLE inheritable(fs::path const& p, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(p.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::intptr_t Process::start(std::vector<std::string> const& args, std::vector<std::string> const& env) {
    std::wstring cmd;
    for (auto const& a : args) cmd += (cmd.empty() ? L"" : L" ") + quoted(wide(a));

    // The environment block: this process's entries, those of `env` in place
    // of the same names, sorted as Windows wants it.
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* e = block; *e; e += wcslen(e) + 1) {
            std::wstring entry = e;
            // The search starts at 1 because Windows keeps entries such as `=C:=C:\x` whose names
            // begin with `=`.
            std::wstring name = entry.substr(0, entry.find(L'=', 1));
            bool replaced = false;
            for (auto const& add : env) {
                std::wstring w = wide(add);
                // Environment names are compared without case, as Windows treats them, so
                // `path=...` in `env` replaces `Path`.
                if (_wcsicmp(w.substr(0, w.find(L'=')).c_str(), name.c_str()) == 0) replaced = true;
            }
            if (!replaced) entries.push_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    for (auto const& add : env) entries.push_back(wide(add));
    std::sort(entries.begin(), entries.end(),
              [](std::wstring const& a, std::wstring const& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    std::wstring block;
    for (auto const& e : entries) block += e + L'\0';
    // Each entry ends in a NUL and one more NUL ends the block.
    block += L'\0';

    HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable(out_, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(err_, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                             block.data(), nullptr, &si, &pi);
    // The child holds its own copies after `CreateProcessW`, so the parent closes its copies
    // whether or not the start worked.
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // A failed start gives 0; `pid()` reads 0 as having no process.
    if (!ok) return 0;
    CloseHandle(pi.hThread);
    return reinterpret_cast<std::intptr_t>(pi.hProcess);
}

std::optional<int> Process::poll() {
    auto h = reinterpret_cast<HANDLE>(handle_);
    // A zero timeout only asks whether the process has exited. Once an exit code is returned the
    // handle is closed, so later calls must not use `handle_`.
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return static_cast<int>(code);
}

std::int64_t Process::pid() const {
    return handle_ != 0 ? GetProcessId(reinterpret_cast<HANDLE>(handle_)) : 0;
}

void Process::terminate() {
    auto h = reinterpret_cast<HANDLE>(handle_);
    TerminateProcess(h, 137);
    // Waits until the process is really gone, so the files it wrote are released before the test
    // reads them.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

std::size_t openHandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
    // Wine answers 0 above; its list of every process's handles is right.
    // That list names processes by the low 16 bits of their id.
    struct Entry {
        USHORT process, creator;
        UCHAR type, flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using QueryFn = LONG WINAPI(ULONG, PVOID, ULONG, PULONG);
    auto* query = reinterpret_cast<QueryFn*>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return 0;
    constexpr ULONG systemHandleInformation = 16;
    constexpr LONG infoLengthMismatch = static_cast<LONG>(0xC0000004);
    // Starts at 64 KiB and doubles on each length mismatch while below 256 MiB. Past that the
    // mismatch status is nonzero, so the function gives 0.
    std::vector<char> buf(1 << 16);
    for (;;) {
        ULONG len = 0;
        LONG status = query(systemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &len);
        if (status == infoLengthMismatch && buf.size() < (1u << 28)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (status != 0) return 0;
        break;
    }
    auto const* table = reinterpret_cast<Table const*>(buf.data());
    auto const self = static_cast<USHORT>(GetCurrentProcessId());
    std::size_t mine = 0;
    // Counts the table entries whose process field equals this process's id cut to 16 bits.
    for (ULONG i = 0; i < table->count; ++i) mine += table->entries[i].process == self;
    return mine;
}

bool keyringProvided() {
    return true;
}

KeyringLock::KeyringLock() = default;
KeyringLock::~KeyringLock() = default;

}  // namespace vd::test
