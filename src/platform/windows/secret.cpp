// Secrets of the current user through the Data Protection API: the blob
// opens only for the same Windows account on the same machine.
#include <windows.h>

#include <wincrypt.h>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vd::platform {
namespace {

using ProtectFn = BOOL WINAPI(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL WINAPI(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL WINAPI(HLOCAL);

// The output of either call, released with LocalFree on every way out.
struct SystemBlob {
    // Wipes the buffer before freeing it, so a decrypted secret does not stay in freed memory;
    // LocalFree is looked up at run time like the crypt32 calls.
    DATA_BLOB blob{};
    ~SystemBlob() {
        if (!blob.pbData) return;
        SecureZeroMemory(blob.pbData, blob.cbData);
        if (auto* localFree = win::systemFn<LocalFreeFn>(L"kernel32.dll", "LocalFree")) localFree(blob.pbData);
    }
    // Copies the bytes out before the destructor wipes them; a null or empty blob gives no bytes.
    [[nodiscard]] Bytes bytes() const {
        if (!blob.pbData || blob.cbData == 0) return {};
        return Bytes(blob.pbData, blob.pbData + blob.cbData);
    }
};

DATA_BLOB inputOf(std::span<std::uint8_t const> data) {
    // DATA_BLOB holds a non-const pointer; here the blob is passed only as input.
    return DATA_BLOB{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
}

}  // namespace

Result<Bytes> dpapiEncrypt(std::span<std::uint8_t const> data) {
    constexpr char const* prefix = "DPAPI 加密失败";
    if (data.empty()) return fail("没有要加密的内容");
    // A larger span would not fit the blob's 32-bit length, so it is refused as an invalid
    // parameter.
    if (data.size() > 0x7fffffff) return fail(prefix, Error(win::errorText(ERROR_INVALID_PARAMETER)));
    auto* protect = win::systemFn<ProtectFn>(L"crypt32.dll", "CryptProtectData");
    if (!protect) return fail(prefix, Error(win::errorText(GetLastError())));
    DATA_BLOB in = inputOf(data);
    SystemBlob out;
    // No entropy, prompt or flags: the blob depends only on the current user's key.
    if (!protect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob))
        return fail(prefix, Error(win::errorText(GetLastError())));
    return out.bytes();
}

Result<Bytes> dpapiDecrypt(std::span<std::uint8_t const> blob) {
    constexpr char const* prefix = "DPAPI 解密失败（可能是换了电脑或换了 Windows 账户）";
    if (blob.empty()) return fail("没有要解密的内容");
    if (blob.size() > 0x7fffffff) return fail(prefix, Error(win::errorText(ERROR_INVALID_PARAMETER)));
    auto* unprotect = win::systemFn<UnprotectFn>(L"crypt32.dll", "CryptUnprotectData");
    if (!unprotect) return fail(prefix, Error(win::errorText(GetLastError())));
    DATA_BLOB in = inputOf(blob);
    SystemBlob out;
    // Fails when the blob was made for another account or machine, or was changed.
    if (!unprotect(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob))
        return fail(prefix, Error(win::errorText(GetLastError())));
    return out.bytes();
}

}  // namespace vd::platform
