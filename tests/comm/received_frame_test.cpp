/*
 * Checks that a received frame record, with its peer address, transfer id, header and body, comes
 * back unchanged through EncodeReceivedFrame and DecodeReceivedFrame. Decoding must refuse an
 * encoding that is cut short or has a byte appended.
 */
#include "comm/received_frame.h"

#include <gtest/gtest.h>

namespace {

// Builds a record with fixed, distinct values in every field and a body of bodySize bytes, all
// 0xA5, so each field can be compared after the round trip.
comm::ReceivedFrame Sample(size_t bodySize) {
    comm::ReceivedFrame frame;
    frame.peer = 0x7F000002;
    frame.transferId = 77;
    frame.header = comm::ZcpHeader::Default();
    frame.header.code = 0x6130;
    frame.header.seq = 9;
    frame.body.assign(bodySize, 0xA5);
    return frame;
}

TEST(ReceivedFrame, RoundTripsWithAndWithoutBody) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}}) {
        const auto decoded = comm::DecodeReceivedFrame(comm::EncodeReceivedFrame(Sample(size)));
        ASSERT_TRUE(decoded) << size;
        EXPECT_EQ(decoded->peer, 0x7F000002u);
        EXPECT_EQ(decoded->transferId, 77u);
        EXPECT_EQ(decoded->header.code, 0x6130);
        EXPECT_EQ(decoded->header.seq, 9u);
        EXPECT_EQ(decoded->body, Sample(size).body);
    }
}

TEST(ReceivedFrame, RefusesCutOrLengthenedItems) {
    const std::string whole = comm::EncodeReceivedFrame(Sample(8));
    for (const size_t cut : {size_t{0}, size_t{11}, whole.size() - 9, whole.size() - 1}) {
        EXPECT_FALSE(comm::DecodeReceivedFrame(std::string_view(whole).substr(0, cut))) << cut;
    }
    EXPECT_FALSE(comm::DecodeReceivedFrame(whole + "x"));
}

}  // namespace
