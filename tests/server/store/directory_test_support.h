// What the directory tests share: a home folder with its own event log, a store wired to a fake
// clock and a fixed installation identifier, decoders of the console records, and an independent
// OpenSSL implementation of the file cipher and of the legacy container's layout, so that the
// formats are checked against code that does not come from the store.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/eventlog.h"
#include "server/host/event_log.h"
#include "server/store/agent_group_data.h"
#include "tests/support/process_runner.h"

namespace directory_test {

inline constexpr DirectoryGuid kIdentity = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

inline DirectoryGuid GuidOf(uint8_t fill) {
    DirectoryGuid guid;
    guid.fill(fill);
    return guid;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void Put(std::string& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

inline std::string Utf16(std::u16string_view text, bool terminated) {
    std::string out;
    for (const char16_t c : text)
        Put<uint16_t>(out, c);
    if (terminated) Put<uint16_t>(out, 0);
    return out;
}

// The key written out by hand: "A4C20B39D17E" with a zero byte after each character.
inline std::string TestKey() {
    std::string key;
    for (const char c : std::string_view("A4C20B39D17E")) {
        key += c;
        key += '\0';
    }
    return key;
}

// 3DES-EDE-CBC with a zero IV and PKCS#7 padding, straight from OpenSSL.
inline bool Des3(bool encrypt, std::string_view in, std::string* out) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const std::string key = TestKey();
    const unsigned char iv[8] = {};
    out->assign(in.size() + 16, '\0');
    int written = 0;
    int tail = 0;
    auto* target = reinterpret_cast<unsigned char*>(out->data());
    const bool ok =
        EVP_CipherInit_ex(context, EVP_des_ede3_cbc(), nullptr,
                          reinterpret_cast<const unsigned char*>(key.data()), iv, encrypt) == 1 &&
        EVP_CipherUpdate(context, target, &written,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(context, target + written, &tail) == 1;
    EVP_CIPHER_CTX_free(context);
    out->resize(ok ? static_cast<size_t>(written + tail) : 0);
    return ok;
}

// The cipher text of a 16-byte random block followed by the data.
inline std::string EncipherIndependently(std::string_view plain) {
    std::string block(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(block.data()), 16);
    std::string cipher;
    EXPECT_TRUE(Des3(true, block + std::string(plain), &cipher));
    return cipher;
}

// The plain text after the random block, or an empty text when the cipher text does not decipher.
inline std::string DecipherIndependently(std::string_view cipher) {
    std::string plain;
    if (!Des3(false, cipher, &plain) || plain.size() < 16) return {};
    return plain.substr(16);
}

// A legacy container as the store's README describes it, built here from that description.
inline std::string LegacyContainer(const std::vector<std::pair<std::string, std::string>>& entries,
                                   uint32_t magic = 13398, uint32_t layout = 1) {
    std::string table;
    Put<uint32_t>(table, static_cast<uint32_t>(entries.size()));
    for (const auto& [name, data] : entries) {
        Put<uint32_t>(table, static_cast<uint32_t>(name.size()));
        table += name;
        Put<uint32_t>(table, static_cast<uint32_t>(data.size()));
        table += data;
    }
    std::string container;
    Put<uint32_t>(container, magic);
    Put<uint32_t>(container, layout);
    return container + EncipherIndependently(table);
}

struct ConsoleAgent {
    uint32_t serial = 0, removed = 0, id = 0, groupId = 0, ip = 0;
    double lastLogin = 0;
    std::u16string name, alias;
};

struct ConsoleGroup {
    uint32_t serial = 0, removed = 0, id = 0, parentId = 0;
    std::u16string name;
};

// Reads console records back, failing the test on any record that does not fit its layout.
class RecordReader {
public:
    explicit RecordReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool AtEnd() const { return at_ == bytes_.size(); }
    bool Ok() const { return ok_; }

    template <class T>
    T Take() {
        T value{};
        if (at_ + sizeof(T) > bytes_.size()) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }

    std::u16string Text(uint32_t length) {
        std::u16string text;
        for (uint32_t i = 0; i < length && ok_; ++i)
            text += static_cast<char16_t>(Take<uint16_t>());
        if (Take<uint16_t>() != 0) ok_ = false;
        return text;
    }

private:
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
    bool ok_ = true;
};

inline std::vector<ConsoleAgent> DecodeAgents(const std::vector<uint8_t>& bytes) {
    std::vector<ConsoleAgent> agents;
    RecordReader reader(bytes);
    while (!reader.AtEnd() && reader.Ok()) {
        ConsoleAgent agent;
        agent.serial = reader.Take<uint32_t>();
        agent.removed = reader.Take<uint32_t>();
        agent.id = reader.Take<uint32_t>();
        agent.groupId = reader.Take<uint32_t>();
        const uint32_t nameLength = reader.Take<uint32_t>();
        const uint32_t aliasLength = reader.Take<uint32_t>();
        agent.ip = reader.Take<uint32_t>();
        EXPECT_EQ(reader.Take<uint32_t>(), 0u);
        agent.lastLogin = reader.Take<double>();
        agent.name = reader.Text(nameLength);
        agent.alias = reader.Text(aliasLength);
        agents.push_back(agent);
    }
    EXPECT_TRUE(reader.Ok()) << "a computer record does not fit its layout";
    return agents;
}

inline std::vector<ConsoleGroup> DecodeGroups(const std::vector<uint8_t>& bytes) {
    std::vector<ConsoleGroup> groups;
    RecordReader reader(bytes);
    while (!reader.AtEnd() && reader.Ok()) {
        ConsoleGroup group;
        group.serial = reader.Take<uint32_t>();
        group.removed = reader.Take<uint32_t>();
        group.id = reader.Take<uint32_t>();
        group.parentId = reader.Take<uint32_t>();
        group.name = reader.Text(reader.Take<uint32_t>());
        groups.push_back(group);
    }
    EXPECT_TRUE(reader.Ok()) << "a group record does not fit its layout";
    return groups;
}

inline AGENT_ITEM Agent(uint32_t id, std::u16string name, uint32_t groupId = 0, uint32_t ip = 0,
                        std::u16string alias = u"") {
    AGENT_ITEM item;
    item.id = id;
    item.groupId = groupId;
    item.name = std::move(name);
    item.alias = std::move(alias);
    item.ip = ip;
    return item;
}

inline AGROUP_ITEM Group(uint32_t id, uint32_t parentId, std::u16string name) {
    AGROUP_ITEM item;
    item.id = id;
    item.parentId = parentId;
    item.name = std::move(name);
    return item;
}

// A home folder with the store's files and its own event log, a clock the test moves, and the
// installation identifier kIdentity unless a test changes it.
class DirectoryTest : public testing::Test {
protected:
    void SetUp() override {
        setenv("TESSIL3_HOME", home_.Path().c_str(), 1);
        SetEventSource("DirectoryTest", "tester");
    }

    void TearDown() override {
        SetEventSource("", "");
        unsetenv("TESSIL3_HOME");
    }

    std::unique_ptr<CAgentAndGroupData> NewStore(uint32_t firstSerial = 1) {
        CAgentAndGroupData::Options options;
        options.homeFolder = home_.Path();
        options.tick = [this] { return now_; };
        options.date = [this] { return today_; };
        options.firstSerial = firstSerial;
        auto store = std::make_unique<CAgentAndGroupData>(std::move(options));
        store->SetIdentitySource([this] { return identity_; });
        return store;
    }

    // A fresh store started on the home folder's files.
    std::unique_ptr<CAgentAndGroupData> Started() {
        auto store = NewStore();
        EXPECT_TRUE(store->Startup());
        return store;
    }

    // The message ids written to the event log so far.
    std::vector<uint32_t> Events() const {
        std::vector<uint32_t> ids;
        for (const auto& record : EventRecords())
            ids.push_back(record.messageId);
        return ids;
    }

    std::vector<platform::EventRecord> EventRecords() const {
        return platform::ReadEventLog(platform::EventLogPath("DirectoryTest"));
    }

    std::string AgentsFile() const { return home_.File("RivaltAgent.dat"); }
    std::string GroupsFile() const { return home_.File("RivaltAGroup.dat"); }
    std::string Read(const std::string& path) const { return testing_support::ReadFile(path); }

    testing_support::TempFolder home_;
    uint64_t now_ = 5000000;
    double today_ = 45000.5;
    DirectoryGuid identity_ = kIdentity;
};

}  // namespace directory_test
