// The per-user protection of secrets on Linux: AES-256-GCM under a random key
// that lives in the user's keyring (Secret Service, through libsecret). The
// key never touches the disk in the clear; a blob can be opened only while the
// same keyring holds the same key, the way a Windows DPAPI blob can be opened
// only by the same account. No keyring means an error, never plaintext.
//
// Blob layout: version byte 1, 12-byte nonce, ciphertext, 16-byte GCM tag.
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/platform.h"

namespace vd::platform {
namespace {

// 32 bytes is the AES-256 key size, 12 the usual GCM nonce and 16 the full tag, so the smallest
// blob decrypt accepts is 1 + 12 + 16 = 29 bytes.
constexpr std::uint8_t blobVersion = 1;
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;

std::string encryptPrefix() {
    return std::string(platformTexts().encryptFailed);
}
std::string decryptPrefix() {
    return std::string(platformTexts().decryptFailed);
}

// The key's item is found by this schema name and one string attribute, purpose = keyPurpose; the
// null entry ends the attribute list. Because it is static, the pointer stays valid for lookup and
// store.
SecretSchema const* keySchema() {
    static SecretSchema const schema = {
        "app.vidarium.CredentialKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}
constexpr char const* keyPurpose = "cookie-key";

// Held across lookup and creation, so two first calls cannot each make and store a different key.
std::mutex keyMutex;

// libsecret (and with it GLib and D-Bus) is loaded on first use: a cookie
// operation is rare, and the serving process should not carry the toolkit.
struct SecretApi {
    gchar* (*lookup)(SecretSchema const*, GCancellable*, GError**, ...) = nullptr;
    gboolean (*store)(SecretSchema const*, gchar const*, gchar const*, gchar const*, GCancellable*, GError**,
                      ...) = nullptr;
    void (*freePassword)(gchar*) = nullptr;
    void (*freeError)(GError*) = nullptr;
    // A missing library or symbol leaves pointers null, and then every key request fails.
    [[nodiscard]] bool ready() const { return lookup && store && freePassword && freeError; }
};

SecretApi const& secretApi() {
    // Resolved once, on the first call; a static local's initialisation is thread-safe. The
    // library handle stays open for the process, so the pointers stay valid, and g_error_free is
    // found through libsecret's own GLib dependency.
    static SecretApi const api = [] {
        SecretApi a;
        void* h = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return a;
        a.lookup = reinterpret_cast<decltype(a.lookup)>(dlsym(h, "secret_password_lookup_sync"));
        a.store = reinterpret_cast<decltype(a.store)>(dlsym(h, "secret_password_store_sync"));
        a.freePassword = reinterpret_cast<decltype(a.freePassword)>(dlsym(h, "secret_password_free"));
        a.freeError = reinterpret_cast<decltype(a.freeError)>(dlsym(h, "g_error_free"));
        return a;
    }();
    return api;
}

std::string takeError(GError*& error, char const* fallback) {
    std::string msg = error && error->message ? error->message : fallback;
    if (error) secretApi().freeError(error);
    error = nullptr;
    return msg;
}

std::string toBase64(Bytes const& in) {
    // Four characters per started three bytes, plus the NUL that EVP_EncodeBlock writes: a 32-byte
    // key needs 45, and the 44 returned characters are kept.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::optional<Bytes> fromBase64(std::string const& in) {
    // EVP_DecodeBlock counts '=' padding as zero bytes, so the padding is subtracted: the 44
    // characters of a key decode to 33 bytes, and the one trailing '=' leaves 32.
    Bytes out(3 * ((in.size() + 3) / 4));
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    size_t pad = 0;
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Looks the key up; with `create`, makes and stores one when there is none.
Result<Bytes> userKey(bool create) {
    std::lock_guard lock(keyMutex);
    SecretApi const& api = secretApi();
    if (!api.ready()) return fail("无法访问系统密钥环: 无法加载 libsecret");
    GError* error = nullptr;
    // A null result without an error means no item matches; an error means the keyring could not
    // be asked.
    gchar* stored = api.lookup(keySchema(), nullptr, &error, "purpose", keyPurpose, nullptr);
    if (error) return fail("无法访问系统密钥环: " + takeError(error, "未知错误"));
    if (stored) {
        std::string text(stored);
        api.freePassword(stored);
        auto key = fromBase64(text);
        // A damaged key is reported, not replaced, since a new key could open none of the existing
        // blobs.
        if (!key || key->size() != keySize) return fail("密钥环中的密钥已损坏");
        return *key;
    }
    // dpapiDecrypt asks without create, since a fresh key could open no blob.
    if (!create) return fail("密钥环中没有本程序的密钥");
    Bytes key(keySize);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return fail("无法生成随机密钥");
    std::string encoded = toBase64(key);
    gboolean ok = api.store(keySchema(), SECRET_COLLECTION_DEFAULT, "Vidarium 登录凭证密钥", encoded.c_str(), nullptr,
                            &error, "purpose", keyPurpose, nullptr);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (!ok) return fail("无法写入系统密钥环: " + takeError(error, "未知错误"));
    return key;
}

// Frees the context on every return path; ctx is null when allocation failed, which the callers
// test first.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<Bytes> dpapiEncrypt(std::span<std::uint8_t const> data) {
    if (data.empty()) return fail("没有要加密的内容");
    auto key = userKey(true);
    if (!key) return fail(encryptPrefix(), key.error());

    // GCM adds no padding, so the ciphertext is as long as the input: 100 bytes give a 129-byte
    // blob.
    Bytes blob(1 + nonceSize + data.size() + tagSize);
    blob[0] = blobVersion;
    std::uint8_t* nonce = blob.data() + 1;
    std::uint8_t* body = nonce + nonceSize;
    // A fresh random nonce for each blob, as GCM must never reuse one under the same key.
    if (RAND_bytes(nonce, static_cast<int>(nonceSize)) != 1) return fail(encryptPrefix(), Error("无法生成随机数"));
    CipherCtx c;
    int len = 0;
    // The && chain stops at the first failure. In GCM the final call writes no bytes, and the tag
    // goes straight after the ciphertext.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_EncryptUpdate(c.ctx, body, &len, data.data(), static_cast<int>(data.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, body + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), body + data.size()) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return fail(encryptPrefix(), Error("加密运算失败"));
    return blob;
}

Result<Bytes> dpapiDecrypt(std::span<std::uint8_t const> blob) {
    if (blob.empty()) return fail("没有要解密的内容");
    if (blob.size() < 1 + nonceSize + tagSize || blob[0] != blobVersion)
        return fail(decryptPrefix(), Error("数据格式不对"));
    auto key = userKey(false);
    if (!key) return fail(decryptPrefix(), key.error());

    std::uint8_t const* nonce = blob.data() + 1;
    std::uint8_t const* body = nonce + nonceSize;
    size_t bodySize = blob.size() - 1 - nonceSize - tagSize;
    Bytes plain(bodySize + 16);
    CipherCtx c;
    int len = 0;
    int tail = 0;
    // Copied because the SET_TAG control takes a non-const pointer while the blob is const.
    Bytes tag(body + bodySize, body + bodySize + tagSize);
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, plain.data(), &len, body, static_cast<int>(bodySize)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &tail) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        // Wipes what DecryptUpdate already wrote, which was never authenticated.
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(decryptPrefix(), Error("密钥不匹配或数据已损坏"));
    }
    // len + tail equals bodySize for GCM, dropping the 16 spare bytes.
    plain.resize(static_cast<size_t>(len + tail));
    return plain;
}

}  // namespace vd::platform
