/*
 * Computes MD5 digests and RSA-OAEP encryptions with OpenSSL's EVP interface, the public key
 * arriving as raw big-endian modulus and exponent bytes. Every OpenSSL object is held in Owned, so
 * each early failure return frees whatever was already built.
 */
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "platform/platform.h"

namespace vd::platform {
namespace {

// Deleter that hands the pointer to the library's own free function, letting unique_ptr release
// OpenSSL objects.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

}  // namespace

std::array<std::uint8_t, 16> md5(std::span<std::uint8_t const> data) {
    std::array<std::uint8_t, 16> out{};
    unsigned int n = 0;
    // The digest length written to n is not checked; for MD5 it is 16.
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

Result<Bytes> rsaOaepSha256(std::span<std::uint8_t const> modulus, std::span<std::uint8_t const> exponent,
                            std::span<std::uint8_t const> plain) {
    // BN_bin2bn reads big-endian bytes, so an exponent of {0x01, 0x00, 0x01} becomes 65537.
    Owned<BIGNUM, BN_free> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Owned<BIGNUM, BN_free> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return fail("RSA 公钥无效");
    Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    // Only after EVP_PKEY_fromdata succeeds does raw hold a key, which key then owns.
    EVP_PKEY* raw = nullptr;
    if (!params || !fromData || EVP_PKEY_fromdata_init(fromData.get()) <= 0 ||
        EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return fail("RSA 公钥无效");
    Owned<EVP_PKEY, EVP_PKEY_free> key(raw);
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Padding is OAEP with SHA-256 as both the label hash and the MGF1 hash.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return fail("RSA 加密无法初始化");
    size_t size = 0;
    // A null output buffer makes this call report only the needed size, the modulus length in
    // bytes.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) <= 0) return fail("RSA 加密失败");
    Bytes out(size);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()) <= 0) return fail("RSA 加密失败");
    // The second call rewrites size with the length actually produced, so the buffer is trimmed to
    // it.
    out.resize(size);
    return out;
}

}  // namespace vd::platform
