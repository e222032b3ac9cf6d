// Private keys: both unencrypted RSA forms load to the key OpenSSL reads;
// encrypted and non-RSA keys are InvalidType; anything else that is no key
// is InvalidValue. Generation parameters and the encrypted writer.
#include <openssl/core_names.h>

#include "crypto/pem.h"
#include "crypto/private_key.h"
#include "crypto/pss.h"
#include "test_keys.h"

namespace corvane::crypto::test {
namespace {

constexpr std::string_view kNotAKey = "Could not deserialize key data. The data may be in an "
                                      "incorrect format or it may be encrypted with an "
                                      "unsupported algorithm.";
constexpr std::string_view kEncrypted = "Password was not given but private key is encrypted";
constexpr std::string_view kNotRsa = "the private key is not an RSA key";

BignumPtr bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    return BignumPtr(bn);
}

// All eight RSA components equal those OpenSSL's own reader finds.
void expect_same_rsa_key(EVP_PKEY* ours, EVP_PKEY* reference) {
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(ours), EVP_PKEY_RSA);
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BignumPtr a = bn_param(ours, name), b = bn_param(reference, name);
        ASSERT_TRUE(a && b) << name;
        EXPECT_EQ(BN_cmp(a.get(), b.get()), 0) << name;
    }
}

class LoadPrivateKey : public CoreTest {};

TEST_F(LoadPrivateKey, ReadsPkcs1AndPkcs8Alike) {
    EvpPkeyPtr reference = read_key_with_openssl(kRsa2048Pkcs1Pem);
    for (std::string_view pem : {kRsa2048Pkcs1Pem, kRsa2048Pkcs8Pem}) {
        EvpPkeyPtr key = load_private_key(pem);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
        expect_same_rsa_key(key.get(), reference.get());
    }
}

TEST_F(LoadPrivateKey, ReadsSmallKey) {
    EvpPkeyPtr key = load_private_key(kRsa512Pkcs1Pem);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 512);
    expect_same_rsa_key(key.get(), read_key_with_openssl(kRsa512Pkcs1Pem).get());
}

TEST_F(LoadPrivateKey, SkipsOtherBlocks) {
    std::string text = "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\nnotes\n";
    text += kRsa2048Pkcs8Pem;
    EvpPkeyPtr key = load_private_key(text);
    expect_same_rsa_key(key.get(), read_key_with_openssl(kRsa2048Pkcs1Pem).get());
}

// A key the core generated and wrote in the traditional encrypted form.
TEST_F(LoadPrivateKey, OwnEncryptedOutputIsInvalidType) {
    std::string pem = write_encrypted_traditional_pem(shared_rsa_1024(), check_passphrase("pass"));
    EXPECT_TRUE(fails_with([&] { load_private_key(pem); }, ErrorKind::InvalidType, kEncrypted));
}

struct RefusedCase {
    const char* name;
    std::string_view pem;
    ErrorKind kind;
    std::string_view message;
};

std::string wrapped(std::string_view label, std::string_view der) {
    return write_pem(label, reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

const std::string kGarbageRsa = wrapped("RSA PRIVATE KEY", "not DER at all");
const std::string kGarbagePkcs8 = wrapped("PRIVATE KEY", "not DER at all");
const std::string kGarbageEc = wrapped("EC PRIVATE KEY", "not DER at all");
const std::string kEmptyRsa = "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n";
const std::string kRsaDerUnderOtherLabel = [] {
    std::string s(kRsa2048Pkcs1Pem);
    for (std::string_view label : {"-----BEGIN ", "-----END "}) {
        std::size_t at = s.find(label) + label.size();
        s.replace(at, 15, "CERTIFICATE");
    }
    return s;
}();
const std::string kPkcs1UnderPkcs8Label = [] {
    std::string s(kRsa2048Pkcs1Pem);
    for (std::string_view label : {"-----BEGIN ", "-----END "}) {
        std::size_t at = s.find(label) + label.size();
        s.replace(at, 15, "PRIVATE KEY");
    }
    return s;
}();
const std::string kDamagedBody = [] {
    std::string s(kRsa2048Pkcs1Pem);
    s[100] = '*';
    return s;
}();
const std::string kMissingEnd(kRsa2048Pkcs1Pem.substr(0, kRsa2048Pkcs1Pem.find("-----END")));

const RefusedCase kRefused[] = {
    {"encrypted_traditional", kRsa512EncryptedTraditionalPem, ErrorKind::InvalidType, kEncrypted},
    {"encrypted_pkcs8", kRsa512EncryptedPkcs8Pem, ErrorKind::InvalidType, kEncrypted},
    {"ec_sec1", kEcP256Pem, ErrorKind::InvalidType, kNotRsa},
    {"ec_pkcs8", kEcP256Pkcs8Pem, ErrorKind::InvalidType, kNotRsa},
    {"ed25519_pkcs8", kEd25519Pkcs8Pem, ErrorKind::InvalidType, kNotRsa},
    {"empty_text", "", ErrorKind::InvalidValue, kNotAKey},
    {"plain_text", "hello, I am not a key", ErrorKind::InvalidValue, kNotAKey},
    {"base64_of_nothing_in_particular", "QUJDREVGR0g=", ErrorKind::InvalidValue, kNotAKey},
    {"public_key_only", "-----BEGIN PUBLIC KEY-----\nQUJD\n-----END PUBLIC KEY-----\n",
     ErrorKind::InvalidValue, kNotAKey},
    {"key_der_under_certificate_label", kRsaDerUnderOtherLabel, ErrorKind::InvalidValue, kNotAKey},
    {"pkcs1_under_pkcs8_label", kPkcs1UnderPkcs8Label, ErrorKind::InvalidValue, kNotAKey},
    {"garbage_der_rsa_label", kGarbageRsa, ErrorKind::InvalidValue, kNotAKey},
    {"garbage_der_pkcs8_label", kGarbagePkcs8, ErrorKind::InvalidValue, kNotAKey},
    {"garbage_der_ec_label", kGarbageEc, ErrorKind::InvalidValue, kNotAKey},
    {"empty_body", kEmptyRsa, ErrorKind::InvalidValue, kNotAKey},
    {"damaged_body", kDamagedBody, ErrorKind::InvalidValue, {}},
    {"missing_end_line", kMissingEnd, ErrorKind::InvalidValue, kNotAKey},
};

class LoadRefused : public CoreTestWithParam<RefusedCase> {};

TEST_P(LoadRefused, Throws) {
    const auto& c = GetParam();
    EXPECT_TRUE(fails_with([&] { load_private_key(c.pem); }, c.kind, c.message));
}

INSTANTIATE_TEST_SUITE_P(Table, LoadRefused, ::testing::ValuesIn(kRefused), CaseName());

// Damage to the DER of a well-formed key, wrapped again in a PEM block.
struct DerCase {
    const char* name;
    bool pkcs8; // mutate the PKCS #8 form instead of the PKCS #1 one
    void (*mutate)(std::vector<std::uint8_t>&);
};

// Offsets in the 2048-bit PKCS #1 vector (openssl asn1parse): SEQUENCE
// header 0-3, version 4-6, modulus header 7-10, its 00 sign byte 11, the
// magnitude 12-267, the exponent 01 00 01 at 270-272. In the PKCS #8 one:
// version 4-6, the algorithm SEQUENCE 7-21 (last OID byte at 19), the OCTET
// STRING header 22-25, the PKCS #1 key from 26.
const DerCase kDerCases[] = {
    {"truncated_to_header", false, [](auto& d) { d.resize(4); }},
    {"truncated_in_half", false, [](auto& d) { d.resize(d.size() / 2); }},
    {"truncated_by_one", false, [](auto& d) { d.pop_back(); }},
    {"trailing_byte", false, [](auto& d) { d.push_back(0); }},
    {"outer_length_one_more", false, [](auto& d) { d[3] += 1; }},
    {"outer_length_one_less", false, [](auto& d) { d[3] -= 1; }},
    {"outer_length_of_five_bytes", false, [](auto& d) { d[1] = 0x85; }},
    {"outer_length_indefinite", false, [](auto& d) { d[1] = 0x80; }},
    {"outer_length_four_gigabytes", false,
     [](auto& d) {
         d.erase(d.begin() + 1, d.begin() + 4);
         d.insert(d.begin() + 1, {0x84, 0xff, 0xff, 0xff, 0xf0});
     }},
    {"outer_not_a_sequence", false, [](auto& d) { d[0] = 0x31; }},
    {"version_one", false, [](auto& d) { d[6] = 0x01; }},
    {"modulus_length_past_end", false, [](auto& d) { d[9] = 0x05; }},
    {"modulus_not_an_integer", false, [](auto& d) { d[7] = 0x03; }},
    {"modulus_negative", false, [](auto& d) { d[11] = 0x80; }},
    {"modulus_not_minimal", false, [](auto& d) { d[12] &= 0x7f; }},
    {"modulus_even", false, [](auto& d) { d[267] &= 0xfe; }},
    {"exponent_even", false, [](auto& d) { d[272] = 0x02; }},
    {"pkcs8_unknown_algorithm", true, [](auto& d) { d[19] ^= 0x01; }},
    {"pkcs8_key_not_octet_string", true, [](auto& d) { d[22] = 0x03; }},
    {"pkcs8_inner_not_a_sequence", true, [](auto& d) { d[26] = 0x31; }},
    {"pkcs8_inner_truncated", true, [](auto& d) { d.resize(d.size() - 10); }},
};

class LoadDamagedDer : public CoreTestWithParam<DerCase> {};

TEST_P(LoadDamagedDer, IsInvalidValue) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> der = der_with_openssl(c.pkcs8 ? kRsa2048Pkcs8Pem : kRsa2048Pkcs1Pem);
    // The offsets above hold for these vectors only.
    if (c.pkcs8) {
        ASSERT_EQ(std::vector<std::uint8_t>(der.begin(), der.begin() + 30),
                  std::vector<std::uint8_t>({0x30, 0x82, 0x04, 0xba, 0x02, 0x01, 0x00, 0x30,
                                             0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                             0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x82,
                                             0x04, 0xa4, 0x30, 0x82, 0x04, 0xa0}));
    } else {
        ASSERT_EQ(std::vector<std::uint8_t>(der.begin(), der.begin() + 13),
                  std::vector<std::uint8_t>({0x30, 0x82, 0x04, 0xa0, 0x02, 0x01, 0x00, 0x02, 0x82,
                                             0x01, 0x01, 0x00, 0xa2}));
        ASSERT_EQ(std::vector<std::uint8_t>(der.begin() + 268, der.begin() + 273),
                  std::vector<std::uint8_t>({0x02, 0x03, 0x01, 0x00, 0x01}));
    }
    c.mutate(der);
    std::string pem =
        write_pem(c.pkcs8 ? "PRIVATE KEY" : "RSA PRIVATE KEY", der.data(), der.size());
    EXPECT_TRUE(fails_with([&] { load_private_key(pem); }, ErrorKind::InvalidValue));
}

INSTANTIATE_TEST_SUITE_P(Table, LoadDamagedDer, ::testing::ValuesIn(kDerCases), CaseName());

// A key whose modulus is not the product of its primes (one bit of n
// flipped, everything else intact) must not load: OpenSSL's signer falls
// back to the private exponent when its CRT check fails, so such a key signs
// without error and every signature fails at the verifier.
// Disabled while the loader builds keys without checking that their
// components agree; enable it together with that check.
TEST_F(LoadPrivateKey, InconsistentComponentsAreInvalidValue) {
    std::vector<std::uint8_t> der = der_with_openssl(kRsa2048Pkcs1Pem);
    der[12 + 128] ^= 0x10;
    std::string pem = write_pem("RSA PRIVATE KEY", der.data(), der.size());
    EXPECT_TRUE(fails_with([&] { load_private_key(pem); }, ErrorKind::InvalidValue));
}

struct ParameterCase {
    const char* name;
    long long bits;
    long long exponent;
    std::string_view error; // empty: accepted
};

constexpr std::string_view kBadExponent =
    "public_exponent must be either 3 (for legacy compatibility) or 65537. Almost everyone should "
    "choose 65537 here!";
constexpr std::string_view kTooSmall = "key_size must be at least 1024-bits.";
constexpr std::string_view kTooLarge = "key_size must be at most 16384-bits.";

const ParameterCase kParameters[] = {
    {"e65537_1024", 1024, 65537, {}},
    {"e3_2048", 2048, 3, {}},
    {"e65537_16384", 16384, 65537, {}},
    {"e65537_odd_size", 1025, 65537, {}},
    {"e5", 2048, 5, kBadExponent},
    {"e17", 2048, 17, kBadExponent},
    {"e1", 2048, 1, kBadExponent},
    {"e0", 2048, 0, kBadExponent},
    {"e_negative", 2048, -65537, kBadExponent},
    {"e65539", 2048, 65539, kBadExponent},
    {"e_65537_plus_2_pow_32", 2048, 65537 + (1LL << 32), kBadExponent},
    {"size_1023", 1023, 65537, kTooSmall},
    {"size_512", 512, 3, kTooSmall},
    {"size_0", 0, 65537, kTooSmall},
    {"size_negative", -2048, 65537, kTooSmall},
    {"size_16385", 16385, 65537, kTooLarge},
    {"size_2_pow_32_plus_2048", (1LL << 32) + 2048, 65537, kTooLarge},
    // The exponent is judged first.
    {"both_wrong_small", 512, 5, kBadExponent},
    {"both_wrong_large", 1LL << 40, 5, kBadExponent},
};

class RsaParameters : public CoreTestWithParam<ParameterCase> {};

TEST_P(RsaParameters, Checked) {
    const auto& c = GetParam();
    if (c.error.empty()) {
        EXPECT_NO_THROW(check_rsa_parameters(c.bits, c.exponent));
    } else {
        EXPECT_TRUE(fails_with([&] { check_rsa_parameters(c.bits, c.exponent); },
                               ErrorKind::InvalidValue, c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RsaParameters, ::testing::ValuesIn(kParameters), CaseName());

class GenerateRsaKey : public CoreTest {};

TEST_F(GenerateRsaKey, HasRequestedSizeAndExponent) {
    EVP_PKEY* common = shared_rsa_1024();
    EXPECT_EQ(EVP_PKEY_get_base_id(common), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(common), 1024);
    EXPECT_TRUE(BN_is_word(bn_param(common, OSSL_PKEY_PARAM_RSA_E).get(), 65537));

    EvpPkeyPtr small_e = generate_rsa_key(check_rsa_parameters(1024, 3));
    EXPECT_EQ(EVP_PKEY_get_bits(small_e.get()), 1024);
    EXPECT_TRUE(BN_is_word(bn_param(small_e.get(), OSSL_PKEY_PARAM_RSA_E).get(), 3));
    // Two generations give two keys.
    EXPECT_NE(EVP_PKEY_eq(common, small_e.get()), 1);
    ERR_clear_error(); // EVP_PKEY_eq may note the mismatch
}

class EncryptedPem : public CoreTest {
  protected:
    // OpenSSL's reader with `passphrase`: the independent check of the form.
    static EvpPkeyPtr decrypt(const std::string& pem, const char* passphrase) {
        BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        EvpPkeyPtr key(
            PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(passphrase)));
        ERR_clear_error();
        return key;
    }
};

TEST_F(EncryptedPem, TraditionalFormUnderAes256Cbc) {
    std::string pem =
        write_encrypted_traditional_pem(shared_rsa_1024(), check_passphrase("correct horse"));
    PemBlock block;
    ASSERT_TRUE(find_pem_block(
        pem, [](std::string_view) { return true; }, block));
    EXPECT_EQ(block.label, "RSA PRIVATE KEY");
    ASSERT_EQ(block.headers.size(), 2u);
    EXPECT_EQ(block.headers[0], (std::pair<std::string, std::string>("Proc-Type", "4,ENCRYPTED")));
    EXPECT_EQ(block.headers[1].first, "DEK-Info");
    // AES-256-CBC and a 16-byte IV in hexadecimal.
    EXPECT_EQ(block.headers[1].second.rfind("AES-256-CBC,", 0), 0u);
    EXPECT_EQ(block.headers[1].second.size(), 12u + 32u);

    EvpPkeyPtr back = decrypt(pem, "correct horse");
    ASSERT_TRUE(back);
    expect_same_rsa_key(back.get(), shared_rsa_1024());
    EXPECT_FALSE(decrypt(pem, "wrong horse"));
}

TEST_F(EncryptedPem, TwoWritesUseDifferentIvs) {
    EXPECT_NE(write_encrypted_traditional_pem(shared_rsa_1024(), check_passphrase("p")),
              write_encrypted_traditional_pem(shared_rsa_1024(), check_passphrase("p")));
}

TEST_F(EncryptedPem, PassphraseLengthLimits) {
    EXPECT_TRUE(fails_with([] { check_passphrase(""); }, ErrorKind::InvalidValue,
                           "Password must be 1 or more bytes."));
    EXPECT_TRUE(fails_with([] { check_passphrase(std::string(1024, 'x')); },
                           ErrorKind::InvalidValue,
                           "Passwords longer than 1023 bytes are not supported by this backend"));
    std::string longest(1023, 'x');
    EvpPkeyPtr back =
        decrypt(write_encrypted_traditional_pem(shared_rsa_1024(), check_passphrase(longest)),
                longest.c_str());
    ASSERT_TRUE(back);
    expect_same_rsa_key(back.get(), shared_rsa_1024());
}

} // namespace
} // namespace corvane::crypto::test
