#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "comm/zcp_frame.h"
#include "tests/comm/zcp_test_support.h"

namespace {

using comm::Bytes;
using zcp_test::FromHex;
using zcp_test::FromText;

const Bytes kKey = FromHex("00112233445566778899aabbccddeeff");

struct CipherType {
    int type;
    const char* openSslName;  // for the reference code
    size_t keyBytes;          // what the cipher takes from the zero-padded key
    size_t blockSize;         // 1 for GCM
};

const CipherType kTypes[] = {{comm::kCipher3DesCbc, "DES-EDE3-CBC", 24, 8},
                             {comm::kCipherAes128Cbc, "AES-128-CBC", 16, 16},
                             {comm::kCipherDesCbc, "DES-CBC", 8, 8},
                             {comm::kCipherAes256Cbc, "AES-256-CBC", 32, 16},
                             {comm::kCipherAes256Gcm, "AES-256-GCM", 32, 1}};

bool IsGcm(const CipherType& type) { return type.type == comm::kCipherAes256Gcm; }

Bytes PaddedKey(const CipherType& type) {
    Bytes key = kKey;
    key.resize(type.keyBytes, 0);
    return key;
}

// The wire size: random block and data, then a CBC padding block or the GCM tag.
size_t ExpectedCipherLength(const CipherType& type, size_t length) {
    if (IsGcm(type)) return 16 + length + 16;
    return ((16 + length) / type.blockSize + 1) * type.blockSize;
}

Bytes Encrypt(int type, const Bytes& key, const Bytes& data) {
    Bytes out(data.size() + 48);
    const int written =
        comm::CipherEncrypt(type, key.data(), key.size(), data.data(), data.size(), out.data());
    out.resize(written < 0 ? 0 : static_cast<size_t>(written));
    return out;
}

// Deciphers into *plain and returns the routine's result.
int Decrypt(int type, const Bytes& key, const Bytes& input, Bytes* plain) {
    plain->assign(input.size() + 16, 0);
    const int written = comm::CipherDecrypt(type, key.data(), key.size(), input.data(),
                                            input.size(), plain->data());
    plain->resize(written < 0 ? 0 : static_cast<size_t>(written));
    return written;
}

class CipherRoutineTest : public ::testing::Test {
protected:
    void SetUp() override { comm::ResetFrameStateForTests(); }
    void TearDown() override { comm::ResetFrameStateForTests(); }
};

// Produced once by independent implementations. Key 00112233445566778899aabbccddeeff, zero-padded
// to the cipher's key size; IV all zeros; plain text = the random block "Random block 16!"
// followed by "ZCP body cipher check":
//   (printf 'Random block 16!'; printf 'ZCP body cipher check') | openssl enc -<cipher>
//       -K <padded key> -iv <zeros> -provider legacy -provider default | xxd -p
// The GCM vector came from Python's cryptography package: AESGCM-style encryptor with the key
// zero-padded to 32 bytes, a 16-byte zero IV and the additional data "TESSIL3-ZCP"; tag appended.
TEST_F(CipherRoutineTest, DecryptsVectorsOfIndependentImplementations) {
    const std::pair<int, const char*> vectors[] = {
        {comm::kCipher3DesCbc,
         "7ed97b98ba4df4c4a844b56088fb1845fdcb4a7aeec1abba8e689354e516f7c7e9edb48d50ce64b6"},
        {comm::kCipherAes128Cbc,
         "95c7bc148ec2ad48adc528da6d66ffb7041ff14e0eca8b65b73db64eb2249e40ca2e36af16dc18b560e9cbaf0"
         "64cbda9"},
        {comm::kCipherDesCbc,
         "ed76af5d0d63722b5394c848f27933674cfbdbac6aaa103c87683725647aa59ab8a025198d543554"},
        {comm::kCipherAes256Cbc,
         "e46b6adb6b91987240eb5b1dc962cee44aeeede6510099b498aa9befe0318952629031f14839defc9cb1f4335"
         "0bdcec8"},
        {comm::kCipherAes256Gcm,
         "b9fd00afac7c9a342a94eefe96508d09f3c019b819024ee4f0a1706bbdfbeb823b9850b0237cfabc757097a45"
         "d2d3825b5df5c29e0"},
    };
    for (const auto& [type, hex] : vectors) {
        SCOPED_TRACE(type);
        Bytes plain;
        // The frame code hands over 16 key bytes; the routine pads them itself.
        ASSERT_EQ(Decrypt(type, kKey, FromHex(hex), &plain), 21);
        EXPECT_EQ(plain, FromText("ZCP body cipher check"));
    }
}

// Our output must open with plain OpenSSL calls set up as a peer would: zero-padded key, zero
// IV, the fixed additional data for GCM, and a leading random block to drop.
TEST_F(CipherRoutineTest, EncryptsWhatAReferencePeerDecrypts) {
    const Bytes data = zcp_test::TextBody(1000);
    for (const CipherType& type : kTypes) {
        SCOPED_TRACE(type.openSslName);
        const Bytes wire = Encrypt(type.type, kKey, data);
        Bytes plain;
        ASSERT_TRUE(zcp_test::ReferenceCipher(type.openSslName, PaddedKey(type),
                                              IsGcm(type) ? 16 : type.blockSize, "TESSIL3-ZCP",
                                              false, true, wire, &plain));
        ASSERT_EQ(plain.size(), 16 + data.size());
        EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), data);
    }
}

TEST_F(CipherRoutineTest, RoundTripsEveryTypeAndLength) {
    for (const CipherType& type : kTypes) {
        for (size_t length : {0, 1, 7, 8, 15, 16, 17, 4099}) {
            SCOPED_TRACE(testing::Message() << type.openSslName << " length " << length);
            const Bytes data = zcp_test::RandomBody(length);
            const Bytes wire = Encrypt(type.type, kKey, data);
            EXPECT_EQ(wire.size(), ExpectedCipherLength(type, length));
            Bytes plain;
            ASSERT_EQ(Decrypt(type.type, kKey, wire, &plain), static_cast<int>(length));
            EXPECT_EQ(plain, data);
        }
    }
}

TEST_F(CipherRoutineTest, FreshRandomBlockMakesEqualInputsEncipherDifferently) {
    const Bytes data = FromText("same body, same header");
    for (const CipherType& type : kTypes) {
        EXPECT_NE(Encrypt(type.type, kKey, data), Encrypt(type.type, kKey, data))
            << type.openSslName;
    }
}

// Keys shorter than the cipher's are zero-padded; only the leading bytes count.
TEST_F(CipherRoutineTest, PadsShortKeysWithZeros) {
    const Bytes data = FromText("key padding");
    for (const CipherType& type : kTypes) {
        SCOPED_TRACE(type.openSslName);
        const Bytes wire = Encrypt(type.type, kKey, data);
        Bytes longKey = PaddedKey(type);
        longKey.resize(80, 0x5A);  // beyond what any cipher uses
        Bytes plain;
        EXPECT_EQ(Decrypt(type.type, longKey, wire, &plain), static_cast<int>(data.size()));
        EXPECT_EQ(plain, data);
    }
}

TEST_F(CipherRoutineTest, RefusesUnknownTypes) {
    const Bytes data = FromText("x");
    const Bytes wire = Encrypt(comm::kCipherAes128Cbc, kKey, data);
    for (int type : {-1, 0, 1, 5, 6, 7, 10, 256}) {
        Bytes out(64);
        EXPECT_EQ(comm::CipherEncrypt(type, kKey.data(), 16, data.data(), 1, out.data()), -1);
        EXPECT_EQ(comm::CipherDecrypt(type, kKey.data(), 16, wire.data(), wire.size(), out.data()),
                  -1);
    }
}

// Inputs too short to hold the random block and the padding block or tag, and CBC inputs that
// are not whole blocks, fail without reading past their end.
TEST_F(CipherRoutineTest, RefusesShortAndRaggedInputs) {
    for (const CipherType& type : kTypes) {
        SCOPED_TRACE(type.openSslName);
        const Bytes wire = Encrypt(type.type, kKey, zcp_test::RandomBody(40));
        std::vector<size_t> lengths = {0, 1, 8, 15, 16};
        if (IsGcm(type)) {
            lengths.insert(lengths.end(), {17, 31});
        } else {
            lengths.insert(lengths.end(), {wire.size() - 1, wire.size() - type.blockSize / 2});
        }
        for (size_t length : lengths) {
            // An exact-size copy lets the sanitizer catch any read past the end.
            const Bytes cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(length));
            Bytes plain;
            EXPECT_EQ(Decrypt(type.type, kKey, cut, &plain), -1) << "length " << length;
        }
    }
}

// The tag covers the random block, the data and the additional data: any flipped bit fails.
TEST_F(CipherRoutineTest, GcmRejectsEveryTamperedByteAndAWrongKey) {
    const Bytes wire = Encrypt(comm::kCipherAes256Gcm, kKey, FromText("integrity matters"));
    for (size_t i = 0; i < wire.size(); ++i) {
        Bytes tampered = wire;
        tampered[i] ^= 0x01;
        Bytes plain;
        EXPECT_EQ(Decrypt(comm::kCipherAes256Gcm, kKey, tampered, &plain), -1) << "byte " << i;
    }
    Bytes otherKey = kKey;
    otherKey[0] ^= 0x80;
    Bytes plain;
    EXPECT_EQ(Decrypt(comm::kCipherAes256Gcm, otherKey, wire, &plain), -1);
}

TEST_F(CipherRoutineTest, DisabledGcmRefusesTypeNineOnly) {
    const Bytes data = FromText("console");
    const Bytes gcmWire = Encrypt(comm::kCipherAes256Gcm, kKey, data);
    comm::DisableGcm();
    EXPECT_TRUE(Encrypt(comm::kCipherAes256Gcm, kKey, data).empty());
    Bytes plain;
    EXPECT_EQ(Decrypt(comm::kCipherAes256Gcm, kKey, gcmWire, &plain), -1);
    const Bytes cbcWire = Encrypt(comm::kCipherAes128Cbc, kKey, data);
    EXPECT_EQ(Decrypt(comm::kCipherAes128Cbc, kKey, cbcWire, &plain), 7);
}

// Without single DES no frame header can be read, so the library stops at once and says why.
// The check runs in a fresh process, before anything has loaded the providers.
TEST(CipherRoutineDeathTest, AbortsWithAClearMessageWithoutTheLegacyProvider) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("OPENSSL_MODULES", "/nonexistent/ossl-modules", 1);
            uint8_t out[64];
            comm::CipherEncrypt(comm::kCipherAes128Cbc, nullptr, 0, nullptr, 0, out);
        },
        "legacy provider");
}

}  // namespace
