/*
 * Exercises CTCrypto, a pipeline built with AddStep whose steps Encrypt applies in order and
 * Decrypt undoes, together with SeedRandom and CreateUuid. Digest and HMAC steps must match
 * published vectors and make Decrypt fail. The base64 step must follow RFC 4648 both ways and
 * refuse text it would not produce. Cipher steps must differ per call, round-trip, and open under
 * plain OpenSSL with the bare key. A refused call must leave the output buffer as it was.
 */
#include "comm/t_crypto.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/comm/zcp_test_support.h"

namespace {

using comm::Bytes;
using comm::CTCrypto;
using zcp_test::FromHex;
using zcp_test::FromText;

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Adds each type in order with the same key. A step that does not return 1 is reported with its
// type, but the pipeline is still returned, so the later checks run on whatever was added.
CTCrypto Pipeline(const std::vector<int>& types, const Bytes& key = FromText("pipeline key")) {
    CTCrypto crypto;
    for (int type : types) {
        EXPECT_EQ(crypto.AddStep(type, key.data(), key.size()), 1) << "type " << type;
    }
    return crypto;
}

// Encrypt appends to out, as the test on appended output shows, so starting from an empty vector
// leaves only the pipeline's output.
Bytes Encrypt(const CTCrypto& crypto, const Bytes& input) {
    Bytes out;
    EXPECT_EQ(crypto.Encrypt(input.data(), input.size(), out), 1);
    return out;
}

struct OneWayCase {
    int type;
    const char* keyHex;
    const char* input;
    const char* expectedHex;
};

// FIPS 180 and RFC 1321 digests of "abc", RFC 2202 HMAC cases 1 and 2. The HMAC steps key with
// the zero-padded 64-byte buffer; these vectors use the bare key, so equality shows the two agree.
const OneWayCase kOneWayCases[] = {
    {comm::TC_SHA1, "", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {comm::TC_MD5, "", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {comm::TC_HMAC_SHA1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {comm::TC_HMAC_SHA1, "4a656665", "what do ya want for nothing?",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {comm::TC_HMAC_MD5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
     "9294727a3638bb1c13f48ef8158bfc9d"},
    {comm::TC_HMAC_MD5, "4a656665", "what do ya want for nothing?",
     "750c783e6ab0b503eaa86e310a5db738"},
};

TEST(CTCryptoTest, DigestAndHmacStepsMatchPublishedVectorsAndCannotBeUndone) {
    for (const OneWayCase& test : kOneWayCases) {
        SCOPED_TRACE(testing::Message() << "type " << test.type << " input " << test.input);
        const Bytes key = FromHex(test.keyHex);
        CTCrypto crypto;
        ASSERT_EQ(crypto.AddStep(test.type, key.data(), key.size()), 1);
        EXPECT_EQ(Encrypt(crypto, FromText(test.input)), FromHex(test.expectedHex));

        // out is filled with a marker first, so a refused Decrypt is seen to leave it exactly as
        // it was rather than cleared or partly written.
        Bytes out = FromText("kept");
        const Bytes digest = FromHex(test.expectedHex);
        EXPECT_EQ(crypto.Decrypt(digest.data(), digest.size(), out), 0);
        EXPECT_EQ(AsText(out), "kept");
    }
}

TEST(CTCryptoTest, Base64StepFollowsRfc4648BothWays) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    const CTCrypto crypto = Pipeline({comm::TC_BASE64});
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        // Each vector is checked both ways on the same pipeline. The empty case must encode to
        // empty text and decode with result 1.
        EXPECT_EQ(AsText(Encrypt(crypto, FromText(plain))), encoded);
        const Bytes text = FromText(encoded);
        Bytes decoded;
        ASSERT_EQ(crypto.Decrypt(text.data(), text.size(), decoded), 1);
        EXPECT_EQ(AsText(decoded), plain);
    }
    // Long input stays on one line.
    const Bytes encoded = Encrypt(crypto, Bytes(300, 0xA5));
    // 300 bytes are 100 groups of three, and each group becomes four characters with no padding,
    // so the result is exactly 400. Any inserted line break would make it longer and also fail the
    // next check.
    EXPECT_EQ(encoded.size(), 400u);
    EXPECT_EQ(AsText(encoded).find_first_of("\r\n"), std::string::npos);
}

TEST(CTCryptoTest, Base64DecodeRefusesTextTheEncoderCannotProduce) {
    const CTCrypto crypto = Pipeline({comm::TC_BASE64});
    // Each text is one the encoder never produces: short padding, a trailing newline, a leading
    // space, padding in the middle, a character outside the alphabet, too much padding, or padding
    // alone.
    for (const char* text : {"Zg=", "Zg==\n", " Zm9v", "Z=g=", "Zm9v!A==", "Zg===", "===="}) {
        SCOPED_TRACE(text);
        const Bytes input = FromText(text);
        Bytes out = FromText("kept");
        EXPECT_EQ(crypto.Decrypt(input.data(), input.size(), out), 0);
        EXPECT_EQ(AsText(out), "kept");
    }
}

TEST(CTCryptoTest, CipherThenBase64RoundTripsAndAChangedCharacterFails) {
    const CTCrypto crypto = Pipeline({comm::TC_AES128_CBC, comm::TC_BASE64});
    // 32 bytes: two whole blocks, so the cipher text is random block, two data blocks and one
    // block of padding bytes 0x10 (64 bytes, 88 characters).
    const Bytes input = FromText("0123456789abcdef0123456789ABCDEF");
    const Bytes text = Encrypt(crypto, input);
    ASSERT_EQ(text.size(), 88u);
    Bytes plain;
    ASSERT_EQ(crypto.Decrypt(text.data(), text.size(), plain), 1);
    EXPECT_EQ(plain, input);

    // Character 43 holds the low six bits of byte 32, the first byte of the block before the
    // padding block. CBC passes a change there straight into the first padding byte, so the
    // padding check fails whatever the random block was.
    Bytes changed = text;
    // Swapping between 'A' and 'B' changes the character whatever it held, so the six bits it
    // decodes to always differ from the sent ones.
    changed[43] = changed[43] == 'A' ? 'B' : 'A';
    Bytes out = FromText("kept");
    EXPECT_EQ(crypto.Decrypt(changed.data(), changed.size(), out), 0);
    EXPECT_EQ(AsText(out), "kept");
}

TEST(CTCryptoTest, APipelineWithADigestStepCannotBeDecrypted) {
    // The second pipeline puts the digest between a cipher and base64. One step that cannot be
    // undone is enough for Decrypt of the whole pipeline to return 0 and leave out empty.
    for (const std::vector<int>& types : std::vector<std::vector<int>>{
             {comm::TC_SHA1}, {comm::TC_AES128_CBC, comm::TC_SHA1, comm::TC_BASE64}}) {
        const CTCrypto crypto = Pipeline(types);
        const Bytes output = Encrypt(crypto, FromText("some data"));
        ASSERT_FALSE(output.empty());
        Bytes out;
        EXPECT_EQ(crypto.Decrypt(output.data(), output.size(), out), 0);
        EXPECT_TRUE(out.empty());
    }
}

TEST(CTCryptoTest, EveryCipherStepEncryptsDifferentlyEachTimeAndDecryptsBothWithItsKeyOnly) {
    const Bytes input = zcp_test::TextBody(1000);
    for (int type : {comm::TC_3DES_CBC, comm::TC_AES128_CBC, comm::TC_DES_CBC, comm::TC_AES256_CBC,
                     comm::TC_AES256_GCM}) {
        SCOPED_TRACE(type);
        const CTCrypto crypto = Pipeline({type});
        const Bytes first = Encrypt(crypto, input);
        const Bytes second = Encrypt(crypto, input);
        // Equal input must give different output on each call, since every encryption carries
        // fresh randomness, yet both outputs must decrypt to the input.
        EXPECT_NE(first, second);
        for (const Bytes& cipherText : {first, second}) {
            Bytes plain;
            ASSERT_EQ(crypto.Decrypt(cipherText.data(), cipherText.size(), plain), 1);
            EXPECT_EQ(plain, input);
        }
    }
    // GCM authenticates, so a wrong key is refused for certain.
    const Bytes cipherText = Encrypt(Pipeline({comm::TC_AES256_GCM}), input);
    // A new pipeline with a different key stands for the wrong holder; out must stay empty after
    // the refusal.
    Bytes plain;
    EXPECT_EQ(Pipeline({comm::TC_AES256_GCM}, FromText("other key"))
                  .Decrypt(cipherText.data(), cipherText.size(), plain),
              0);
    EXPECT_TRUE(plain.empty());
}

// The cipher step hands the zero-padded key buffer to the body cipher: a peer holding only the
// bare 24-byte key and plain OpenSSL reads the result.
TEST(CTCryptoTest, CipherStepMatchesPlainOpenSslWithTheBareKey) {
    const Bytes key = FromText("0123456789abcdefghijklmn");
    const Bytes input = FromText("enciphered for someone else");
    const Bytes cipherText = Encrypt(Pipeline({comm::TC_3DES_CBC}, key), input);
    Bytes plain;
    ASSERT_TRUE(
        zcp_test::ReferenceCipher("DES-EDE3-CBC", key, 8, {}, false, true, cipherText, &plain));
    // The first 16 plain bytes are the random block the step puts in front; the input follows
    // them.
    ASSERT_EQ(plain.size(), 16 + input.size());
    EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), input);
}

TEST(CTCryptoTest, StepsAreAddedOnlyForKnownTypesAndOutputIsAppended) {
    CTCrypto crypto;
    const Bytes key = FromText("k");
    // Unknown types return 0 and add nothing. With no steps at all, Encrypt copies the input after
    // what out already held, giving ">unchanged".
    EXPECT_EQ(crypto.AddStep(-1, key.data(), key.size()), 0);
    EXPECT_EQ(crypto.AddStep(10, key.data(), key.size()), 0);
    Bytes out = FromText(">");
    const Bytes input = FromText("unchanged");
    ASSERT_EQ(crypto.Encrypt(input.data(), input.size(), out), 1);
    EXPECT_EQ(AsText(out), ">unchanged");

    // Only the first 64 key bytes count.
    const Bytes longKey(80, 0x5C);
    // An 80-byte key and its first 64 bytes give the same HMAC, which shows the step ignores the
    // last 16 bytes.
    const Bytes bufferKey(64, 0x5C);
    EXPECT_EQ(Encrypt(Pipeline({comm::TC_HMAC_SHA1}, longKey), input),
              Encrypt(Pipeline({comm::TC_HMAC_SHA1}, bufferKey), input));
}

TEST(CTCryptoTest, SeedingFromManyThreadsAtOnceLeavesAWorkingGenerator) {
    std::vector<std::thread> threads;
    // Eight threads call SeedRandom at once. After they finish, a further call and RAND_bytes must
    // still succeed.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back(comm::SeedRandom);
    for (std::thread& thread : threads)
        thread.join();
    comm::SeedRandom();
    uint8_t bytes[16] = {};
    EXPECT_EQ(RAND_bytes(bytes, sizeof(bytes)), 1);

    // Two UUIDs made in a row must differ, and the first must carry the fixed version and variant
    // bits in bytes 6 and 8.
    std::array<uint8_t, 16> first{}, second{};
    ASSERT_TRUE(comm::CreateUuid(first));
    ASSERT_TRUE(comm::CreateUuid(second));
    EXPECT_NE(first, second);
    EXPECT_EQ(first[6] >> 4, 4);       // version 4
    EXPECT_EQ(first[8] & 0xC0, 0x80);  // RFC 4122 variant
}

}  // namespace
