// The encryption read back with the private key, through OpenSSL, which the
// Linux side uses too; the Windows side is held to the same block by the
// service's fake, which decrypts what the program sends.
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/platform.h"

namespace vd {
namespace {

TEST(PosixCrypto, RsaOaepSha256IsReadBackWithThePrivateKey) {
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
    ASSERT_TRUE(key);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n));
    ASSERT_TRUE(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e));
    std::vector<std::uint8_t> modulus(static_cast<size_t>(BN_num_bytes(n))),
        exponent(static_cast<size_t>(BN_num_bytes(e)));
    BN_bn2bin(n, modulus.data());
    BN_bn2bin(e, exponent.data());
    BN_free(n);
    BN_free(e);

    std::string const plain = "refresh_1684466082562";
    auto sealed = platform::rsaOaepSha256(modulus, exponent,
                                          std::span(reinterpret_cast<std::uint8_t const*>(plain.data()), plain.size()));
    ASSERT_TRUE(sealed) << sealed.error().text();

    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
    ASSERT_GT(EVP_PKEY_decrypt_init(ctx.get()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 0);
    ASSERT_GT(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 0);
    std::vector<unsigned char> out(sealed->size());
    size_t size = out.size();
    ASSERT_GT(EVP_PKEY_decrypt(ctx.get(), out.data(), &size, sealed->data(), sealed->size()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), size), plain);
}

}  // namespace
}  // namespace vd
