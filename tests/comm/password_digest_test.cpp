#include "comm/password_digest.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/comm/zcp_test_support.h"

namespace {

// Vectors made once, independently of this code, with
//   printf '%s' PASSWORD | iconv -f utf-8 -t UTF-16LE |
//     openssl dgst -md5 -mac HMAC -macopt hexkey:KEY
// where KEY is the UTF-16LE text of the key in hex:
//   540045005300530049004c0033002d005300540041004e004400420059002d004b00
struct Vector {
    std::u16string password;
    const char* hex;
};

TEST(PasswordDigestTest, MatchesIndependentHmacMd5) {
    const Vector vectors[] = {
        {u"a", "56cfc2ccf1de08c0d8105e8a51fb7d1c"},
        {u"Secret#1", "0f91a31cc7f31e9af5c752b7b5f7d82b"},
        {u"p\u00e4ssw\u00f6rd", "f295bf3052a8dbc346864f3c1dd4b618"},
    };
    for (const Vector& vector : vectors) {
        const auto expected = zcp_test::FromHex(vector.hex);
        const auto digest = comm::PasswordDigest(vector.password);
        EXPECT_EQ(std::vector<uint8_t>(digest.begin(), digest.end()), expected) << vector.hex;
    }
}

TEST(PasswordDigestTest, EmptyPasswordIsAllZeros) {
    EXPECT_EQ(comm::PasswordDigest(u""), comm::PasswordDigest16{});
}

}  // namespace
