// The console command set, handler by handler: requests go straight to the dispatcher, replies
// are captured, and the stores behind the commands are real ones in a temporary folder.
#include "server/console/ascm_disposal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "comm/password_digest.h"
#include "platform/eventlog.h"
#include "server/agents/agent_check.h"
#include "server/agents/cycle_thread.h"
#include "server/host/event_log.h"
#include "server/store/agent_group_data.h"
#include "server/store/config_data.h"
#include "tests/support/process_runner.h"

namespace {

using comm::Bytes;
using comm::ZcpHeader;

struct Reply {
    ZcpHeader header;
    Bytes body;
    uint32_t Error() const {
        uint32_t detail = 0;
        return header.GetError(&detail);
    }
};

void PutU32(Bytes& body, size_t at, uint32_t value) { std::memcpy(body.data() + at, &value, 4); }
uint32_t U32(const Bytes& body, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, body.data() + at, 4);
    return value;
}
double F64(const Bytes& body, size_t at) {
    double value = 0;
    std::memcpy(&value, body.data() + at, 8);
    return value;
}
void PutText(Bytes& body, size_t at, const std::u16string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        body[at + 2 * i] = static_cast<uint8_t>(text[i]);
        body[at + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}
std::u16string Text(const Bytes& body, size_t at) {
    std::u16string text;
    for (size_t i = at; i + 1 < body.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(body[i] | body[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}
// A zero-terminated UTF-16LE password body.
Bytes Password(const std::u16string& text) {
    Bytes body(2 * (text.size() + 1), 0);
    PutText(body, 0, text);
    return body;
}
// The connection-parameter record as the console builds it.
Bytes ConfigRecord(uint32_t flags, const std::u16string& address, const std::u16string& password,
                   const std::vector<ADDRESS_EX>& entries) {
    Bytes body(530 + 2 * password.size() + 516 * entries.size(), 0);
    PutU32(body, 0, flags);
    PutText(body, 8, address);
    PutU32(body, 520, static_cast<uint32_t>(password.size()));
    PutU32(body, 524, static_cast<uint32_t>(entries.size()));
    PutText(body, 528, password);
    if (!entries.empty())
        std::memcpy(body.data() + 530 + 2 * password.size(), entries.data(), 516 * entries.size());
    return body;
}
ADDRESS_EX Entry(uint32_t ip) {
    ADDRESS_EX entry;
    entry.ip = ip;
    return entry;
}

class ASCMDisposalTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TESSIL3_HOME", home_.Path().c_str(), 1);
        SetEventSource("RIVALTSERVER3", "tester");
        ASSERT_TRUE(config_.Startup());
        CAgentAndGroupData::Options options;
        options.homeFolder = home_.Path();
        directory_ = std::make_unique<CAgentAndGroupData>(options);
        directory_->SetIdentitySource([this] { return config_.GetInstallationId(); });
        ASSERT_TRUE(directory_->Startup());
        agents_ = std::make_unique<CAgentCheck>(CAgentCheck::Services{});
        polling_ = std::make_unique<CCycleThread>(config_);

        CASCMDisposal::Services services;
        services.config = &config_;
        services.directory = directory_.get();
        services.agents = agents_.get();
        services.polling = polling_.get();
        services.linkState = [this] { return link_; };
        services.reconnect = [this] { ++reconnects_; };
        services.send = [this](uint32_t, const ZcpHeader& header, const Bytes& body) {
            replies_.push_back({header, body});
        };
        disposal_ = std::make_unique<CASCMDisposal>(services);
        ASSERT_TRUE(disposal_->Startup());
    }
    void TearDown() override {
        SetEventSource("", "");
        unsetenv("TESSIL3_HOME");
    }

    // Sends one request and returns its reply (a default one when none was sent).
    Reply Ask(uint16_t code, uint16_t status, const Bytes& body = {}, uint32_t param1 = 0) {
        ZcpHeader request = ZcpHeader::Default();
        request.MarkRequest();
        request.code = code;
        request.status = status;
        request.seq = 77;
        request.param1 = param1;
        const size_t before = replies_.size();
        disposal_->Dispatch(5, request, body);
        return replies_.size() > before ? replies_.back() : Reply{};
    }

    testing_support::TempFolder home_;
    CConfigData config_{home_.Path()};
    std::unique_ptr<CAgentAndGroupData> directory_;
    std::unique_ptr<CAgentCheck> agents_;
    std::unique_ptr<CCycleThread> polling_;
    std::unique_ptr<CASCMDisposal> disposal_;
    CMardokTransfer::LinkState link_;
    int reconnects_ = 0;
    std::vector<Reply> replies_;
};

TEST_F(ASCMDisposalTest, RepliesKeepCodeStatusAndSeqAndMalformedRequestsGetF002) {
    const Reply version = Ask(0xC000, 0);
    EXPECT_EQ(version.header.code, 0xC000);
    EXPECT_EQ(version.header.seq, 77u);
    EXPECT_EQ(version.body, (Bytes{1, 0, 0, 0}));

    const struct {
        uint16_t code;
        uint16_t status;
        Bytes body;
        uint32_t param1;
    } malformed[] = {
        {0xC010, 1, {}, 2},             // status with param1 2
        {0xC010, 0, {}, 0},             // status with status 0
        {0xC100, 1, {}, 0},             // login with status 1
        {0xC100, 0, {'a', 0, 0}, 0},    // odd length
        {0xC100, 0, {'a', 0}, 0},       // no terminating zero
        {0xC101, 0, Bytes(7, 0), 0},    // password change of 7 bytes
        {0xC101, 0, Bytes(14, 0), 0},   // lengths that do not add up
        {0xC110, 0, {}, 0},             // configuration with status 0
        {0xC111, 1, Bytes(527, 0), 0},  // configuration record too short
        {0xC200, 1, {}, 0},             // connection list with status 1
        {0xC210, 1, {}, 0},             // groups with status 1
        {0xC220, 1, {}, 0},             // computers with status 1
        {0xC300, 1, {}, 0},             // polling settings with status 1
        {0xC301, 0, Bytes(7, 0), 0},    // polling record of 7 bytes
        {0xC301, 0, Bytes(12, 0), 0},   // 8 + 8n does not fit
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " body " << c.body.size());
        const Reply reply = Ask(c.code, c.status, c.body, c.param1);
        EXPECT_EQ(reply.Error(), CASCMDisposal::kErrorMalformed);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_EQ(reply.header.code, c.code);
    }
}

TEST_F(ASCMDisposalTest, UnknownCodesAreRefusedOnlyWhenTheyAreRequests) {
    EXPECT_EQ(Ask(0xC999, 0).Error(), CASCMDisposal::kErrorNoSuchCommand);
    ZcpHeader reply = ZcpHeader::Default();
    reply.MarkReply();
    reply.code = 0xC998;
    disposal_->Dispatch(5, reply, {});
    EXPECT_EQ(replies_.size(), 1u) << "a reply with an unknown code gets no answer";
    const auto events = platform::ReadEventLog(platform::EventLogPath("RIVALTSERVER3"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "Unsupported protocol: 0xC999");
    EXPECT_EQ(events[1].text, "Unsupported protocol: 0xC998");
}

TEST_F(ASCMDisposalTest, StatusCarriesTheLinkAndTheSyncTimesOnRequest) {
    link_.state = 100;
    link_.subCode = 0xF002;
    link_.changedAt = 46000.5;
    link_.serverAddress = std::u16string(300, u'p');
    directory_->ReplaceAgents(DirectoryGuid{1}, {});
    for (const uint32_t withSync : {0u, 1u}) {
        SCOPED_TRACE(withSync);
        const Reply reply = Ask(0xC010, 1, {}, withSync);
        ASSERT_EQ(reply.body.size(), CASCMDisposal::kStatusRecordSize);
        EXPECT_EQ(reply.header.status, 1);
        EXPECT_EQ(U32(reply.body, 0), 100u);
        EXPECT_EQ(F64(reply.body, 8), 46000.5);
        EXPECT_EQ(U32(reply.body, 16), 0xF002u);
        EXPECT_EQ(F64(reply.body, 48) > 0, withSync == 1) << "the computers were synchronised";
        EXPECT_EQ(F64(reply.body, 56), 0.0) << "the groups never were";
        EXPECT_EQ(Text(reply.body, 64), std::u16string(255, u'p')) << "cut to 255 characters";
    }
}

TEST_F(ASCMDisposalTest, LoginAndPasswordChange) {
    EXPECT_EQ(Ask(0xC100, 0).header.param1, 1u) << "no password set: the empty one matches";
    EXPECT_EQ(Ask(0xC100, 0, Password(u"")).header.param1, 1u);

    Bytes change(12 + 2 * (0 + 6), 0);
    PutU32(change, 0, 0);
    PutU32(change, 4, 6);
    PutText(change, 10, u"secret");
    EXPECT_EQ(Ask(0xC101, 0, change).header.param1, 1u);
    EXPECT_EQ(Ask(0xC100, 0).header.param1, 0u);
    EXPECT_EQ(Ask(0xC100, 0, Password(u"wrong")).header.param1, 0u);
    EXPECT_EQ(Ask(0xC100, 0, Password(u"secret")).header.param1, 1u);
    EXPECT_EQ(Ask(0xC101, 0, change).header.param1, 0u) << "the old password no longer matches";

    CConfigData reloaded(home_.Path());
    ASSERT_TRUE(reloaded.Startup());
    EXPECT_TRUE(reloaded.CheckLoginPassword(comm::PasswordDigest(u"secret"))) << "written at once";
}

TEST_F(ASCMDisposalTest, ConfigurationNeverCarriesThePassword) {
    ASSERT_TRUE(config_.SetConnection(u"primary.example", comm::PasswordDigest(u"pw"),
                                      std::vector<ADDRESS_EX>{Entry(0x7F000005)}));
    const Reply reply = Ask(0xC110, 1);
    ASSERT_EQ(reply.body.size(), 530u + 2 + 516);
    EXPECT_EQ(reply.header.status, 1);
    EXPECT_EQ(U32(reply.body, 0), 7u);
    EXPECT_EQ(Text(reply.body, 8), u"primary.example");
    EXPECT_EQ(U32(reply.body, 520), 1u);
    EXPECT_EQ(U32(reply.body, 524), 1u);
    EXPECT_EQ(U32(reply.body, 528), 0u) << "one zero character and its terminator";
    EXPECT_EQ(U32(reply.body, 532), 0x7F000005u);
}

TEST_F(ASCMDisposalTest, SetConfigurationStoresThePresentPartsAndReconnects) {
    ASSERT_TRUE(config_.SetConnection(u"old.example", comm::PasswordDigest(u"old"), std::nullopt));
    const struct {
        const char* what;
        Bytes record;
        uint32_t error;
        uint32_t stored;
    } cases[] = {
        {"password flag with no password", ConfigRecord(2, u"", u"", {}),
         CASCMDisposal::kErrorMalformed, 0},
        {"no flag", ConfigRecord(0, u"x", u"", {}), CASCMDisposal::kErrorMalformed, 0},
        {"address flag with no address", ConfigRecord(1, u"", u"", {}),
         CASCMDisposal::kErrorMalformed, 0},
        {"addresses flag with none", ConfigRecord(4, u"", u"", {}), CASCMDisposal::kErrorMalformed,
         0},
        {"address of 256 characters", ConfigRecord(1, std::u16string(256, u'a'), u"", {}),
         CASCMDisposal::kErrorMalformed, 0},
        {"only a new address list", ConfigRecord(4, u"", u"", {Entry(0x7F000007)}), 0, 1},
        {"address and password", ConfigRecord(3, u"new.example", u"new", {}), 0, 1},
    };
    int expectedReconnects = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = Ask(0xC111, 1, c.record);
        EXPECT_EQ(reply.Error(), c.error);
        EXPECT_EQ(reply.header.param1, c.stored);
        expectedReconnects += static_cast<int>(c.stored);
        EXPECT_EQ(reconnects_, expectedReconnects);
    }
    Bytes cut = ConfigRecord(1, u"y", u"", {});
    cut.pop_back();
    EXPECT_EQ(Ask(0xC111, 1, cut).Error(), CASCMDisposal::kErrorMalformed);

    const ConnectionSettings settings = config_.GetConnectionSettings();
    EXPECT_EQ(settings.serverAddress, u"new.example");
    EXPECT_EQ(settings.connectionPassword, comm::PasswordDigest(u"new"));
    ASSERT_EQ(settings.announcedAddresses.size(), 1u);
    EXPECT_EQ(settings.announcedAddresses[0].ip, 0x7F000007u);
    const std::vector<uint32_t> own = polling_->GetOwnAddresses();
    EXPECT_NE(std::find(own.begin(), own.end(), 0x7F000007u), own.end())
        << "the polling thread announces the new address";
}

TEST_F(ASCMDisposalTest, PollingSettingsRoundTripAndRefuseReversedRanges) {
    Bytes none(8, 0);
    PutU32(none, 0, 1);
    const Reply empty = Ask(0xC301, 0, none);
    EXPECT_EQ(empty.Error(), 0u) << "no ranges, exactly 8 bytes";
    EXPECT_TRUE(empty.body.empty());

    Bytes reversed(16, 0);
    PutU32(reversed, 0, 1);
    PutU32(reversed, 4, 1);
    PutU32(reversed, 8, 0x0A000009);  // 10.0.0.9 to 10.0.0.1: last below first
    PutU32(reversed, 12, 0x0A000001);
    EXPECT_EQ(Ask(0xC301, 0, reversed).Error(), CASCMDisposal::kErrorMalformed);

    Bytes loopback = reversed;
    PutU32(loopback, 8, 0x7F000002);
    PutU32(loopback, 12, 0x7F000004);
    EXPECT_EQ(Ask(0xC301, 0, loopback).Error(), 0u);
    EXPECT_EQ(Ask(0xC300, 0).body, loopback);
    EXPECT_EQ(config_.GetConnectionSettings().notifyRanges,
              (std::vector<IPADDRRANGE>{{0x7F000002, 0x7F000004}}));
}

TEST_F(ASCMDisposalTest, ListsAreReadSinceASerial) {
    directory_->ReplaceGroups(DirectoryGuid{1}, {{1, 0, u"all"}});
    directory_->ReplaceAgents(DirectoryGuid{2}, {{1000, 1, u"pc", u"", 0, 0}});
    EXPECT_FALSE(Ask(0xC210, 0, {}, 0).body.empty());
    EXPECT_FALSE(Ask(0xC220, 0, {}, 0).body.empty());
    EXPECT_FALSE(Ask(0xC220, 0, {}, 1000).body.empty()) << "a serial above the counter reads all";
    EXPECT_TRUE(Ask(0xC220, 0, {}, 1).body.empty());
    EXPECT_TRUE(Ask(0xC200, 0, {}, 0).body.empty()) << "no agent has called yet";
}

}  // namespace
