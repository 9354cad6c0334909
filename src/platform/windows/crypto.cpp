// The hash and the public-key encryption through CNG (bcrypt.dll), which
// every supported Windows has; functions are looked up by name like the
// other system calls of this layer.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace vd::platform {
namespace {

using OpenFn = NTSTATUS WINAPI(BCRYPT_ALG_HANDLE*, LPCWSTR, LPCWSTR, ULONG);
using CloseFn = NTSTATUS WINAPI(BCRYPT_ALG_HANDLE, ULONG);
using HashFn = NTSTATUS WINAPI(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, PUCHAR, ULONG, PUCHAR, ULONG);
using ImportFn = NTSTATUS WINAPI(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG,
                                 ULONG);
using DestroyFn = NTSTATUS WINAPI(BCRYPT_KEY_HANDLE);
using EncryptFn = NTSTATUS WINAPI(BCRYPT_KEY_HANDLE, PUCHAR, ULONG, VOID*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG*, ULONG);

// Looks up a bcrypt.dll export by name through win::systemFn. Each caller checks the pointer for
// null before using it.
template <typename Fn>
Fn* cng(char const* name) {
    return win::systemFn<Fn>(L"bcrypt.dll", name);
}

// An algorithm provider, closed on every way out.
struct Provider {
    BCRYPT_ALG_HANDLE h = nullptr;
    explicit Provider(wchar_t const* algorithm) {
        // A negative NTSTATUS is failure. h is put back to null so that callers see no provider
        // and the destructor closes nothing.
        if (auto* open = cng<OpenFn>("BCryptOpenAlgorithmProvider"); open && open(&h, algorithm, nullptr, 0) < 0)
            h = nullptr;
    }
    ~Provider() {
        if (auto* close = cng<CloseFn>("BCryptCloseAlgorithmProvider"); h && close) close(h, 0);
    }
};

}  // namespace

std::array<std::uint8_t, 16> md5(std::span<std::uint8_t const> data) {
    std::array<std::uint8_t, 16> out{};
    auto* hash = cng<HashFn>("BCryptHash");
    Provider p(BCRYPT_MD5_ALGORITHM);
    // Without the function or the provider, the result is 16 zero bytes. The status of the hash
    // call is discarded, so out also stays zero if that call fails.
    if (!hash || !p.h) return out;
    (void)hash(p.h, nullptr, 0, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(data.size()), out.data(),
               static_cast<ULONG>(out.size()));
    return out;
}

// Builds a BCRYPT_RSAPUBLIC_BLOB from the big-endian modulus and exponent, imports it into an RSA
// provider, and encrypts plain with OAEP padding over SHA-256.
Result<Bytes> rsaOaepSha256(std::span<std::uint8_t const> modulus, std::span<std::uint8_t const> exponent,
                            std::span<std::uint8_t const> plain) {
    auto* import = cng<ImportFn>("BCryptImportKeyPair");
    auto* destroy = cng<DestroyFn>("BCryptDestroyKey");
    auto* encrypt = cng<EncryptFn>("BCryptEncrypt");
    Provider p(BCRYPT_RSA_ALGORITHM);
    if (!import || !destroy || !encrypt || !p.h) return fail("RSA 加密无法初始化");
    // A public key blob: the header, then exponent and modulus, big-endian.
    std::vector<std::uint8_t> blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponent.size() + modulus.size());
    BCRYPT_RSAKEY_BLOB header{};
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    // Lengths come from the spans as given. A 256-byte modulus gives BitLength 2048, and a 3-byte
    // exponent with it makes the blob sizeof header + 259 bytes.
    header.BitLength = static_cast<ULONG>(modulus.size() * 8);
    header.cbPublicExp = static_cast<ULONG>(exponent.size());
    header.cbModulus = static_cast<ULONG>(modulus.size());
    std::memcpy(blob.data(), &header, sizeof header);
    std::copy(exponent.begin(), exponent.end(), blob.begin() + sizeof header);
    std::copy(modulus.begin(), modulus.end(),
              blob.begin() + static_cast<std::ptrdiff_t>(sizeof header + exponent.size()));
    BCRYPT_KEY_HANDLE key = nullptr;
    if (import(p.h, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob.data(), static_cast<ULONG>(blob.size()), 0) < 0)
        return fail("RSA 公钥无效");
    // OAEP uses SHA-256 with no label.
    BCRYPT_OAEP_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    ULONG size = 0;
    auto* in = const_cast<PUCHAR>(plain.data());
    // The first call has no output buffer and only writes the ciphertext length into size. The
    // second call fills out.
    NTSTATUS rc =
        encrypt(key, in, static_cast<ULONG>(plain.size()), &padding, nullptr, 0, nullptr, 0, &size, BCRYPT_PAD_OAEP);
    Bytes out(size);
    if (rc >= 0)
        rc = encrypt(key, in, static_cast<ULONG>(plain.size()), &padding, nullptr, 0, out.data(), size, &size,
                     BCRYPT_PAD_OAEP);
    // Once imported, the key is destroyed on both the success and the failure path.
    destroy(key);
    if (rc < 0) return fail("RSA 加密失败");
    // Trimmed to the byte count the second call reports.
    out.resize(size);
    return out;
}

}  // namespace vd::platform
