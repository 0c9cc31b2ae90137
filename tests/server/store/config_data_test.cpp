/*
 * Tests CConfigData, the store that reads and writes the enciphered configuration file
 * RivaltServer.cfg, with its IDENTIFY_DATA, CFG_DATA and STATUS_DATA blocks, in a home folder.
 * Fixture files are built with config_reference, a separately written codec, and written to disk
 * before a store is started on them. Each test then checks three things: the store's getters, the
 * event log read back through platform::ReadEventLog, and the bytes of the file, its .bak and its
 * .bad. The fixture points TESSIL3_HOME and the event source at a fresh temporary folder, and
 * table-driven tests repoint TESSIL3_HOME at a folder of their own for each case.
 */
#include "server/store/config_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "platform/text.h"
#include "server/host/event_log.h"
#include "server/store/config_xml.h"
#include "tests/server/store/config_reference.h"
#include "tests/support/process_runner.h"

namespace {

using config_reference::Block;
using config_reference::Bytes;
using config_reference::ReadBytes;
using config_reference::Widen;
using config_reference::WriteBytes;

// ---- The fixture configuration, as another writer would lay it out ----

const Guid kGuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                    0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// The login digest that LOGIN_PWD in kCfgDocument spells in lower-case hex, so loading the fixture
// must give exactly these bytes.
const Digest16 kLogin = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// The connection digest, spelled in upper-case hex by AUTH_PWD in kCfgDocument and written back
// that way by the store.
const Digest16 kAuth = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                        0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Identity block with CRLF line ends and lower-case GUID digits, while the store itself writes
// upper case; the loader must accept both.
const std::string kIdentifyDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<IDENTIFY>\r\n  <VER>1</VER>\r\n"
    "  <GUID>00112233445566778899aabbccddeeff</GUID>\r\n</IDENTIFY>\r\n";

// The settings as FixtureSettings holds them, with addresses as signed 32-bit decimals: 2130706434
// is 0x7F000002, -939458045 is 0xC8010203 and the END -2147483647 is 0x80000001.
const std::string kCfgDocument =
    "<CONFIG>\n <VER>1</VER>\n <LOGIN_PWD>0102030405060708090a0b0c0d0e0f10</LOGIN_PWD>\n"
    " <SERVER_ADDR>primary.example</SERVER_ADDR>\n"
    " <AUTH_PWD>A0A1A2A3A4A5A6A7A8A9AAABACADAEAF</AUTH_PWD>\n"
    " <IP_ADDR><ITEM>2130706434</ITEM><ITEM>-939458045</ITEM></IP_ADDR>\n"
    " <DOMAIN_ADDR><ITEM>standby.example</ITEM></DOMAIN_ADDR>\n"
    " <UDP_NOTIFY>1</UDP_NOTIFY>\n"
    " <NOTIFY_ADDR><ITEM><BEGIN>2130706433</BEGIN><END>-2147483647</END></ITEM></NOTIFY_ADDR>\n"
    "</CONFIG>";

// The time zone bytes are 0, 1, ..., 171.
std::array<uint8_t, kTimeZoneInfoSize> FixtureTimeZone() {
    // Value-initialised first, then each byte takes its index, so the whole array is known
    // whatever kTimeZoneInfoSize is.
    std::array<uint8_t, kTimeZoneInfoSize> zone{};
    for (size_t i = 0; i < zone.size(); ++i)
        zone[i] = static_cast<uint8_t>(i);
    return zone;
}

// Two upper-case digits per byte, so the text is twice as long as the input; for example {0xAB,
// 0x0F} gives "AB0F".
std::string UpperHex(const uint8_t* bytes, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += platform::Format("%02X", bytes[i]);
    return text;
}

// Status block that loads to FixtureSync: TIME -5, STATE 3 and TZI as the zone bytes in upper-case
// hex.
std::string StatusDocument() {
    const auto zone = FixtureTimeZone();
    return "<CONFIG><VER>1</VER><SYNC_INFO><TIME>-5</TIME><STATE>3</STATE><TZI>" +
           UpperHex(zone.data(), zone.size()) + "</TZI></SYNC_INFO></CONFIG>";
}

// An address holding only a number; the other fields keep their defaults, so it compares equal to
// what the loader makes from an IP_ADDR item.
ADDRESS_EX Numbered(uint32_t ip) {
    ADDRESS_EX address;
    address.ip = ip;
    return address;
}

// An address holding only a name, set through SetAddressName so the comparison matches what the
// loader produces.
ADDRESS_EX Named(std::u16string_view name) {
    ADDRESS_EX address;
    SetAddressName(address, name);
    return address;
}

// The values kCfgDocument must load to. Numbers from IP_ADDR come before names from DOMAIN_ADDR,
// the order in which the store returns announced addresses.
ConnectionSettings FixtureSettings() {
    ConnectionSettings settings;
    settings.loginPassword = kLogin;
    settings.serverAddress = u"primary.example";
    settings.connectionPassword = kAuth;
    settings.announcedAddresses = {Numbered(0x7F000002), Numbered(0xC8010203),
                                   Named(u"standby.example")};
    settings.udpNotify = true;
    settings.notifyRanges = {{0x7F000001, 0x80000001}};
    return settings;
}

// Time -5, state 3 and the fixture zone, matching StatusDocument.
SyncInfo FixtureSync() { return SyncInfo{-5, 3, FixtureTimeZone()}; }

// The three blocks in the order the store writes them, each widened to UTF-16. Any document can be
// swapped for a changed one while the other two stay the fixture.
std::vector<Block> Blocks(const std::string& identify = kIdentifyDocument,
                          const std::string& cfg = kCfgDocument,
                          const std::string& status = StatusDocument()) {
    return {{u"IDENTIFY_DATA", Widen(identify)},
            {u"CFG_DATA", Widen(cfg)},
            {u"STATUS_DATA", Widen(status)}};
}

// Several tests compare a written file with a second call of this function, so the reference
// encoding must give the same bytes on every call.
Bytes FixtureFile() { return config_reference::EncodeFile(Blocks()); }

// Every occurrence; the test is wrong if there is none.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // Expecting a match makes a mistyped case fail loudly instead of testing the unchanged
    // fixture.
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The next search starts after the inserted text. A replacement that contains the searched
    // text, such as "0f10</LOGIN" to "0f100</LOGIN", is therefore not replaced again and the loop
    // ends.
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The store's read-failure event text. The location identifies the failing step, and the error is
// the system errno, left at 0 where none applies.
std::string ReadFailure(int location, int error = 0) {
    return platform::Format("Failed to access configuration file (line: %d??0??Error Code: %d).",
                            location, error);
}
// The store's save-failure event text, carrying only the location of the failing save.
std::string SaveFailure(int location) {
    return platform::Format("Failed to update configuration data (line: %d).", location);
}
// Prefixes a text the way LeveledEvents prints a record: level 2 marks a warning, level 1 an
// error.
std::string Warning(const std::string& text) { return "2 " + text; }
std::string Error(const std::string& text) { return "1 " + text; }
// Logged alone for a file of format version 2, and before the read failure when a document's VER
// check fails.
const std::string kWrongVersion =
    "Invalid configuration file version; failed to parse configuration.";

// Each test gets its own home folder; helpers name the file, its backup and the kept-aside damaged
// copy inside it.
class ConfigDataTest : public testing::Test {
protected:
    void SetUp() override {
        // The stores are also given the folder explicitly. The environment variable keeps anything
        // else that reads the home folder in the same place.
        setenv("TESSIL3_HOME", home_.Path().c_str(), 1);
        SetEventSource("RIVALTSERVER3", "tester");
    }
    void TearDown() override {
        // Cleared so that no later test inherits this folder or the event source, including
        // folders set by table-driven cases.
        SetEventSource("", "");
        unsetenv("TESSIL3_HOME");
    }

    std::string Cfg() const { return home_.File("RivaltServer.cfg"); }
    std::string Bak() const { return Cfg() + ".bak"; }
    std::string Bad() const { return Cfg() + ".bad"; }
    // access with F_OK is true for any kind of file, so a FIFO or device node in a path also
    // counts as existing.
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    // Every record must be an error, so a stray warning fails the test; tests where levels mix use
    // LeveledEvents instead.
    std::vector<std::string> EventTexts() const {
        std::vector<std::string> texts;
        for (const auto& record : platform::ReadEventLog(platform::EventLogPath("RIVALTSERVER3"))) {
            EXPECT_EQ(record.level, kEventError) << record.text;
            texts.push_back(record.text);
        }
        return texts;
    }

    // Every record as "<level> <text>", for runs where warnings and errors mix.
    std::vector<std::string> LeveledEvents() const {
        // Keeps the level of each record, so a test can check warnings against errors as well as
        // their order.
        std::vector<std::string> events;
        for (const auto& record : platform::ReadEventLog(platform::EventLogPath("RIVALTSERVER3")))
            events.push_back(std::to_string(record.level) + " " + record.text);
        return events;
    }

    // A store started on the fixture file.
    void StartOnFixture(CConfigData& store) {
        // A valid file is written first, so the start loads the fixture instead of creating a new
        // installation.
        WriteBytes(Cfg(), FixtureFile());
        // ASSERT inside a void helper returns only from the helper, but the failure is still
        // recorded for the test.
        ASSERT_TRUE(store.Startup());
    }

    // Gives every test a fresh folder, so files and logs from earlier tests are never seen.
    testing_support::TempFolder home_;
};

// ---- The file format, checked against the separately written codec ----

pugi::xml_node Root(pugi::xml_document& document, const std::u16string& text) {
    // The block text is UTF-16, so the byte size is twice the character count; parse failure is
    // reported but an empty root is still returned.
    EXPECT_TRUE(document.load_buffer(text.data(), text.size() * 2, pugi::parse_default,
                                     pugi::encoding_utf16));
    return document.document_element();
}

// Lists element names in document order, so comparing the whole list also checks that no extra or
// reordered children were written.
std::vector<std::string> ChildNames(pugi::xml_node node) {
    std::vector<std::string> names;
    for (pugi::xml_node child : node.children())
        names.push_back(child.name());
    return names;
}

// Only ITEM children are listed, with their text.
std::vector<std::string> ItemTexts(pugi::xml_node list) {
    std::vector<std::string> texts;
    for (pugi::xml_node item : list.children("ITEM"))
        texts.push_back(item.child_value());
    return texts;
}

// Saves through the store and decodes with the reference codec, so the layout is checked by code
// that shares nothing with the writer.
TEST_F(ConfigDataTest, SavedFileDecodesWithIndependentCodeWithAddressesAsSignedDecimals) {
    CConfigData store(home_.Path());
    ASSERT_TRUE(store.Startup());
    // The empty entry and the invalid ranges are not written.
    const std::vector<ADDRESS_EX> addresses = {Named(u"st\u00e4ndby.example"), Numbered(0xC8010203),
                                               ADDRESS_EX{}};
    // The third address is empty; it must be dropped on save, not written as an empty item.
    ASSERT_TRUE(store.SetConnection(u"primary.example", kAuth, addresses));
    // Only the first range survives: {0, 5} starts at 0 and {10, 9} is reversed, and both kinds
    // are rejected on load too.
    ASSERT_TRUE(store.SetUdpNotify(true, {{0x7F000001, 0x80000001}, {0, 5}, {10, 9}}));
    store.SetSyncInfo(FixtureSync());
    // Save(false) returns 0 and writes here because the setters above left changes pending.
    ASSERT_EQ(store.Save(false), 0);

    const std::vector<Block> blocks = config_reference::DecodeFile(ReadBytes(Cfg()));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].name, u"IDENTIFY_DATA");
    EXPECT_EQ(blocks[1].name, u"CFG_DATA");
    EXPECT_EQ(blocks[2].name, u"STATUS_DATA");

    pugi::xml_document identify, cfg, status;
    const pugi::xml_node id = Root(identify, blocks[0].text);
    EXPECT_STREQ(id.name(), "IDENTIFY");
    // Exactly VER then GUID, and the GUID in upper-case digits.
    EXPECT_EQ(ChildNames(id), (std::vector<std::string>{"VER", "GUID"}));
    EXPECT_STREQ(id.child_value("VER"), "1");
    const Guid guid = store.GetInstallationId();
    EXPECT_EQ(id.child_value("GUID"), UpperHex(guid.data(), guid.size()));

    const pugi::xml_node config = Root(cfg, blocks[1].text);
    EXPECT_STREQ(config.name(), "CONFIG");
    EXPECT_EQ(ChildNames(config),
              (std::vector<std::string>{"VER", "LOGIN_PWD", "SERVER_ADDR", "AUTH_PWD", "IP_ADDR",
                                        "DOMAIN_ADDR", "UDP_NOTIFY", "NOTIFY_ADDR"}));
    // A new installation has an all-zero login digest, written as 32 '0' digits.
    EXPECT_EQ(config.child_value("LOGIN_PWD"), std::string(32, '0'));
    EXPECT_STREQ(config.child_value("SERVER_ADDR"), "primary.example");
    EXPECT_STREQ(config.child_value("AUTH_PWD"), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    // 0xC8010203 comes out as the signed decimal -939458045; the empty entry left no item.
    EXPECT_EQ(ItemTexts(config.child("IP_ADDR")), std::vector<std::string>{"-939458045"});
    EXPECT_EQ(ItemTexts(config.child("DOMAIN_ADDR")),
              std::vector<std::string>{"st\xC3\xA4ndby.example"});
    EXPECT_STREQ(config.child_value("UDP_NOTIFY"), "1");
    const pugi::xml_node range = config.child("NOTIFY_ADDR").child("ITEM");
    EXPECT_EQ(ChildNames(range), (std::vector<std::string>{"BEGIN", "END"}));
    EXPECT_STREQ(range.child_value("BEGIN"), "2130706433");
    // 0x80000001 is written as signed, giving -2147483647.
    EXPECT_STREQ(range.child_value("END"), "-2147483647");
    // The dropped ranges left no second ITEM.
    EXPECT_FALSE(range.next_sibling("ITEM"));

    const pugi::xml_node sync = Root(status, blocks[2].text).child("SYNC_INFO");
    EXPECT_EQ(ChildNames(sync), (std::vector<std::string>{"TIME", "STATE", "TZI"}));
    EXPECT_STREQ(sync.child_value("TIME"), "-5");
    EXPECT_STREQ(sync.child_value("STATE"), "3");
    const auto zone = FixtureTimeZone();
    EXPECT_EQ(sync.child_value("TZI"), UpperHex(zone.data(), zone.size()));

    // A fresh store proves the file alone carries the values; numbers now come before names,
    // unlike the order given to SetConnection.
    CConfigData reloaded(home_.Path());
    ASSERT_TRUE(reloaded.Startup());
    const ConnectionSettings settings = reloaded.GetConnectionSettings();
    EXPECT_EQ(settings.announcedAddresses,
              (std::vector<ADDRESS_EX>{Numbered(0xC8010203), Named(u"st\u00e4ndby.example")}));
    EXPECT_EQ(settings.notifyRanges, (std::vector<IPADDRRANGE>{{0x7F000001, 0x80000001}}));
    EXPECT_EQ(reloaded.GetSyncInfo(), FixtureSync());
    EXPECT_EQ(reloaded.GetInstallationId(), guid);
    // Nothing was logged, so the save and the reload went without a failure or warning.
    EXPECT_TRUE(EventTexts().empty());
}

TEST_F(ConfigDataTest, FileFromAnotherWriterLoadsWhateverItsLayoutBlockOrderAndNameCase) {
    // Blocks out of order, with names in mixed case and an unknown block among them; the loader
    // matches names without regard to case and ignores UNKNOWN.
    const std::vector<Block> blocks = {{u"status_data", Widen(StatusDocument())},
                                       {u"UNKNOWN", u"ignored"},
                                       {u"Cfg_Data", Widen(kCfgDocument)},
                                       {u"IDENTIFY_DATA", Widen(kIdentifyDocument)}};
    WriteBytes(Cfg(), config_reference::EncodeFile(blocks));
    CConfigData store(home_.Path());
    ASSERT_TRUE(store.Startup());
    EXPECT_EQ(store.GetInstallationId(), kGuid);
    EXPECT_EQ(store.GetConnectionSettings(), FixtureSettings());
    EXPECT_EQ(store.GetSyncInfo(), FixtureSync());
    EXPECT_TRUE(EventTexts().empty());
}

// A first start makes a non-zero identifier, leaves every setting at its default and writes the
// file.
TEST_F(ConfigDataTest, NewInstallationStartsEmptyAndWritesItsIdentifierOnlyOnce) {
    Guid id{};
    {
        CConfigData store(home_.Path());
        ASSERT_TRUE(store.Startup());
        id = store.GetInstallationId();
        EXPECT_NE(id, Guid{});
        EXPECT_EQ(store.GetConnectionSettings(), ConnectionSettings{});
        EXPECT_EQ(store.GetSyncInfo(), SyncInfo{});
        // Shutdown writes nothing more here; the file checked below is the one the start wrote.
        store.Shutdown();
    }
    const Bytes written = ReadBytes(Cfg());
    ASSERT_FALSE(written.empty());
    // Creating the file makes no backup.
    EXPECT_FALSE(Exists(Bak()));

    CConfigData again(home_.Path());
    ASSERT_TRUE(again.Startup());
    EXPECT_EQ(again.GetInstallationId(), id);
    again.Shutdown();
    // A save gives new bytes even with the same values, as the backup test shows, so identical
    // bytes prove the second run never rewrote the file.
    EXPECT_EQ(ReadBytes(Cfg()), written);
    EXPECT_TRUE(EventTexts().empty());
}

// ---- Value rules of the documents ----

enum Document { kIdentify, kCfg, kStatus };

// One invalid variant of a fixture document: which document to change, and the text to swap.
struct RejectCase {
    const char* what;
    Document document;
    std::string from;
    std::string to;
    bool versionMessage;  // message 1104 comes before 1103
};

// 50000 nested elements; the accept cases use it to show that depth neither fails the load nor
// makes it slow.
const std::string kNested = [] {
    std::string nested;
    for (int i = 0; i < 50000; ++i)
        nested += "<a>";
    for (int i = 0; i < 50000; ++i)
        nested += "</a>";
    return nested;
}();

// Changes one document and keeps the other two as the fixture.
std::vector<Block> BlocksWith(Document document, const std::string& from, const std::string& to) {
    std::string texts[] = {kIdentifyDocument, kCfgDocument, StatusDocument()};
    texts[document] = Replaced(texts[document], from, to);
    return Blocks(texts[kIdentify], texts[kCfg], texts[kStatus]);
}

// Each case also leaves a valid backup next to the file, to show that a document which fails its
// value rules never leads to a restore.
TEST_F(ConfigDataTest, InvalidDocumentFailsTheStartWithItsLocationAndLeavesBothFilesAlone) {
    const std::string login = "<LOGIN_PWD>0102030405060708090a0b0c0d0e0f10</LOGIN_PWD>";
    const std::string numbers = "<IP_ADDR><ITEM>2130706434</ITEM><ITEM>-939458045</ITEM></IP_ADDR>";
    const std::string range = "<BEGIN>2130706433</BEGIN><END>-2147483647</END>";
    const RejectCase cases[] = {
        {"login digest of 31 digits", kCfg, "0f10</LOGIN", "0f1</LOGIN", false},
        {"login digest of 33 digits", kCfg, "0f10</LOGIN", "0f100</LOGIN", false},
        {"login digest with a non-hex digit", kCfg, "0f10</LOGIN", "0f1g</LOGIN", false},
        {"login digest missing", kCfg, login, "", false},
        {"connection digest with a blank", kCfg, "<AUTH_PWD>A0", "<AUTH_PWD> A0", false},
        {"announced number 0", kCfg, "<ITEM>2130706434</ITEM>", "<ITEM>0</ITEM>", false},
        {"announced number not a number", kCfg, "<ITEM>2130706434</ITEM>", "<ITEM>x1</ITEM>",
         false},
        {"IP_ADDR missing", kCfg, numbers, "", false},
        {"empty announced name", kCfg, "<ITEM>standby.example</ITEM>", "<ITEM></ITEM>", false},
        {"DOMAIN_ADDR missing", kCfg, "<DOMAIN_ADDR><ITEM>standby.example</ITEM></DOMAIN_ADDR>", "",
         false},
        {"UDP_NOTIFY of 2", kCfg, "<UDP_NOTIFY>1<", "<UDP_NOTIFY>2<", false},
        {"UDP_NOTIFY missing", kCfg, "<UDP_NOTIFY>1</UDP_NOTIFY>", "", false},
        {"range reversed when compared unsigned", kCfg, range, "<BEGIN>-1</BEGIN><END>1</END>",
         false},
        {"range starting at 0", kCfg, range, "<BEGIN>0</BEGIN><END>1</END>", false},
        {"range without END", kCfg, range, "<BEGIN>1</BEGIN>", false},
        {"NOTIFY_ADDR missing", kCfg, "<NOTIFY_ADDR><ITEM>" + range + "</ITEM></NOTIFY_ADDR>", "",
         false},
        {"VER of 2", kCfg, "<VER>1</VER>", "<VER>2</VER>", true},
        {"VER starting with a blank", kCfg, "<VER>1</VER>", "<VER> 1</VER>", true},
        {"VER missing", kCfg, "<VER>1</VER>", "", true},
        {"other root", kCfg, "CONFIG>", "SETTINGS>", true},
        {"not well-formed", kCfg, "</CONFIG>", "</CONFIG", true},
        {"identifier of zeros", kIdentify, "00112233445566778899aabbccddeeff", std::string(32, '0'),
         false},
        {"identifier of 31 digits", kIdentify, "eeff</GUID>", "eef</GUID>", false},
        {"identifier missing", kIdentify, "<GUID>00112233445566778899aabbccddeeff</GUID>", "",
         false},
        {"identity VER of 0", kIdentify, "<VER>1</VER>", "<VER>0</VER>", true},
        {"time zone of 343 digits", kStatus, "AB</TZI>", "A</TZI>", false},
        {"STATE missing", kStatus, "<STATE>3</STATE>", "", false},
        {"SYNC_INFO missing", kStatus, "SYNC_INFO>", "SYNC>", false},
    };
    // Expected locations indexed by the Document enum, so their order must stay identity,
    // settings, status.
    const int locations[] = {1251, 1256, 1261};
    const Bytes backup = FixtureFile();
    for (const RejectCase& test : cases) {
        SCOPED_TRACE(test.what);
        testing_support::TempFolder folder;
        // Each case runs in its own folder, so events and files from earlier cases are not
        // counted.
        setenv("TESSIL3_HOME", folder.Path().c_str(), 1);
        const std::string cfg = folder.File("RivaltServer.cfg");
        const Bytes file =
            config_reference::EncodeFile(BlocksWith(test.document, test.from, test.to));
        WriteBytes(cfg, file);
        WriteBytes(cfg + ".bak", backup);

        CConfigData store(folder.Path());
        // The start fails. Only the wrong-version text may come before the location of the failing
        // document.
        EXPECT_FALSE(store.Startup());
        std::vector<std::string> expected;
        if (test.versionMessage) expected.push_back(kWrongVersion);
        expected.push_back(ReadFailure(locations[test.document]));
        EXPECT_EQ(EventTexts(), expected);
        // A document that does not parse is not a damaged file: the backup is not tried.
        EXPECT_EQ(ReadBytes(cfg), file);
        EXPECT_EQ(ReadBytes(cfg + ".bak"), backup);
    }
}

// A text swap in the settings document that must still load, with the change it makes to the
// expected settings.
struct AcceptCase {
    const char* what;
    std::string from;
    std::string to;
    std::function<void(ConnectionSettings&)> expect;  // applied to the fixture's settings
};

TEST_F(ConfigDataTest, ValuesAreReadWithTheirDocumentedLeniencies) {
    // For swaps that must load to exactly the fixture settings.
    const auto unchanged = [](ConnectionSettings&) {};
    // Nested entity definitions: expanding lol9 would give 3 × 5 × 5 = 75 copies of "lol". The
    // cases expect neither the definitions nor a reference to be expanded.
    const std::string laughs =
        "<!DOCTYPE CONFIG [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;\"><!ENTITY lol9 \"&lol3;&lol3;&lol3;\">]>";
    const AcceptCase cases[] = {
        {"VER holding a 1 somewhere before a blank", "<VER>1</VER>", "<VER>21 0</VER>", unchanged},
        {"numbers with blanks and sign, wrapping in 32 bits", "<ITEM>-939458045</ITEM>",
         "<ITEM> \t+3355509251</ITEM>", unchanged},
        {"number text ending at the first non-digit", "<ITEM>2130706434</ITEM>",
         "<ITEM>-1x5</ITEM>",
         [](ConnectionSettings& s) { s.announcedAddresses[0].ip = 0xFFFFFFFF; }},
        {"upper-case login digest", "0a0b0c0d0e0f10", "0A0B0C0D0E0F10", unchanged},
        {"name over 255 characters", "standby.example", std::string(300, 'n'),
         [](ConnectionSettings& s) { s.announcedAddresses[2] = Named(std::u16string(255, u'n')); }},
        {"server given as a number", "<SERVER_ADDR>primary.example</SERVER_ADDR>",
         "<SERVER_IP>-939458045</SERVER_IP>",
         [](ConnectionSettings& s) { s.serverAddress = u"200.1.2.3"; }},
        {"no server at all", "<SERVER_ADDR>primary.example</SERVER_ADDR>", "",
         [](ConnectionSettings& s) { s.serverAddress.clear(); }},
        {"server name preferred to the number", "<SERVER_ADDR>",
         "<SERVER_IP>1</SERVER_IP><SERVER_ADDR>", unchanged},
        {"notify switched off with a blank", "<UDP_NOTIFY>1<", "<UDP_NOTIFY> 0<",
         [](ConnectionSettings& s) { s.udpNotify = false; }},
        {"entity definitions are not expanded", "<CONFIG>", laughs + "<CONFIG>", unchanged},
        {"an entity reference stays text", "primary.example", "&lol9;",
         [](ConnectionSettings& s) { s.serverAddress = u"&lol9;"; }},
        {"deeply nested unknown elements", "<UDP_NOTIFY>", kNested + "<UDP_NOTIFY>", unchanged},
    };
    for (const AcceptCase& test : cases) {
        SCOPED_TRACE(test.what);
        testing_support::TempFolder folder;
        setenv("TESSIL3_HOME", folder.Path().c_str(), 1);
        WriteBytes(folder.File("RivaltServer.cfg"),
                   config_reference::EncodeFile(BlocksWith(kCfg, test.from, test.to)));
        // The time bound catches parsing that grows badly on the entity and nesting cases.
        const auto started = std::chrono::steady_clock::now();
        CConfigData store(folder.Path());
        ASSERT_TRUE(store.Startup());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ConnectionSettings expected = FixtureSettings();
        // The expected value starts from the fixture and takes only the change this case allows.
        test.expect(expected);
        EXPECT_EQ(store.GetConnectionSettings(), expected);
        EXPECT_TRUE(EventTexts().empty());
    }
}

TEST(ConfigXmlTest, NumberAndHexTextsFollowTheirReadingRules) {
    // Wrapping is modulo 2^32: "4294967296" gives 0, and "2147483649" and "-2147483647" both give
    // 0x80000001. Leading whitespace and one sign are read, reading stops at the first non-digit,
    // and text with no digits gives 0.
    const std::pair<const char*, uint32_t> numbers[] = {
        {"0", 0},
        {"2130706433", 0x7F000001},
        {"-2147483647", 0x80000001},
        {"2147483649", 0x80000001},
        {"4294967296", 0},  // wraps
        {"-1", 0xFFFFFFFF},
        {" \t\r\n+42", 42},
        {"42 7", 42},
        {"--1", 0},
        {"", 0},
        {"x", 0},
    };
    for (const auto& [text, value] : numbers)
        EXPECT_EQ(config_xml::ParseWrappedNumber(text), value) << '"' << text << '"';

    uint8_t bytes[2] = {};
    // Exactly two hex digits per byte, in either case.
    EXPECT_TRUE(config_xml::ParseHex("aB0f", bytes, 2));
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[1], 0x0F);
    // Too few digits, too many, a non-hex digit, a leading blank and a sign are all refused.
    for (const char* text : {"aB0", "aB0f0", "aB0g", " B0f", "-B0f"})
        EXPECT_FALSE(config_xml::ParseHex(text, bytes, 2)) << text;
}

// ---- Damaged files, the backup, and the guards against losing data ----

Bytes PayloadWithHugeFirstLength() {
    // The first length field holds the largest 32-bit value, followed by only 64 bytes, so the
    // length runs far past the end.
    Bytes payload;
    config_reference::PutUint32(payload, 0xFFFFFFFF);
    payload.insert(payload.end(), 64, 0x41);
    return payload;
}

Bytes PayloadWithoutTerminator() {
    // Uses the fixture's three blocks, so only the one overwritten byte makes the payload invalid.
    Bytes payload = config_reference::Payload(Blocks());
    // The first block's name is 13 characters: its terminator sits at 4 + 26.
    payload[4 + 26] = 'X';
    return payload;
}

// How to put something in the file's place, and the events its start must log.
struct ReadFailureCase {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::vector<std::string> events;
};

std::function<void(const std::string&)> Writes(Bytes bytes) {
    // The bytes are captured by value, so the lambda still holds them after the temporary argument
    // is gone.
    return [bytes](const std::string& path) { WriteBytes(path, bytes); };
}

// Removes bytes from the end; removed must not be more than the size.
Bytes Truncated(Bytes bytes, size_t removed) {
    bytes.resize(bytes.size() - removed);
    return bytes;
}

// A different 24-byte key. A file sealed with it fails where a cut cipher block does, so the store
// cannot tell the two apart.
const Bytes kOtherKey(24, 0x37);

// None of these cases has a backup, so the start fails, and the file is neither changed nor set
// aside.
TEST_F(ConfigDataTest, UnreadableFileWithoutBackupFailsTheStartWithTheFailingStep) {
    const ReadFailureCase cases[] = {
        {"three bytes", Writes({1, 0, 0}), {ReadFailure(1504)}},
        {"wrong magic",
         Writes(config_reference::EncodeFile(Blocks(), 1, 0x4321)),
         {ReadFailure(1518)}},
        {"header only", Writes({1, 0, 0, 0, 0x34, 0x12, 0, 0}), {ReadFailure(1554)}},
        {"cut inside a cipher block", Writes(Truncated(FixtureFile(), 3)), {ReadFailure(1554)}},
        {"another key",
         Writes(config_reference::EncodeFile(Blocks(), 1, 0x1234, kOtherKey)),
         {ReadFailure(1554)}},
        {"version 2", Writes(config_reference::EncodeFile(Blocks(), 2)), {kWrongVersion}},
        {"status block missing",
         Writes(config_reference::EncodeFile(
             {{u"IDENTIFY_DATA", Widen(kIdentifyDocument)}, {u"CFG_DATA", Widen(kCfgDocument)}})),
         {ReadFailure(1620)}},
        {"empty settings block",
         Writes(config_reference::EncodeFile(Blocks(kIdentifyDocument, "", StatusDocument()))),
         {ReadFailure(1612)}},
        {"first length runs past the end",
         Writes(config_reference::EncodePayload(PayloadWithHugeFirstLength())),
         {ReadFailure(1604)}},
        {"terminator missing",
         Writes(config_reference::EncodePayload(PayloadWithoutTerminator())),
         {ReadFailure(1604)}},
        {"100 MB",
         [](const std::string& path) {
             // A valid-looking eight-byte header.
             WriteBytes(path, {1, 0, 0, 0, 0x34, 0x12, 0, 0});
             // Grown to 100 << 20 = 104857600 bytes. The store refuses by size, with EFBIG, before
             // reading the content.
             ASSERT_EQ(truncate(path.c_str(), 100 << 20), 0);
         },
         {ReadFailure(1527, EFBIG)}},
        {"a FIFO in the file's place",
         [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         {ReadFailure(1490, ESPIPE)}},
    };
    for (const ReadFailureCase& test : cases) {
        SCOPED_TRACE(test.what);
        testing_support::TempFolder folder;
        setenv("TESSIL3_HOME", folder.Path().c_str(), 1);
        const std::string cfg = folder.File("RivaltServer.cfg");
        test.make(cfg);
        // Size and modification time taken before and after show that the failed start did not
        // write to the file.
        struct stat before {};
        ASSERT_EQ(stat(cfg.c_str(), &before), 0);

        CConfigData store(folder.Path());
        EXPECT_FALSE(store.Startup());
        EXPECT_EQ(EventTexts(), test.events);
        struct stat after {};
        ASSERT_EQ(stat(cfg.c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_FALSE(Exists(cfg + ".bak"));
        EXPECT_FALSE(Exists(cfg + ".bad"));
    }
}

// Each damaged file is restored from a good backup. The damaged bytes are kept in .bad, the backup
// is left as it was, and only the first failure is logged.
TEST_F(ConfigDataTest, DamagedFileIsRestoredFromAGoodBackupAndKeptAside) {
    const std::pair<Bytes, std::string> cases[] = {
        {Truncated(FixtureFile(), 8), ReadFailure(1554)},
        {config_reference::EncodeFile(Blocks(), 2), kWrongVersion},
        {config_reference::EncodeFile(Blocks(), 1, 0x1234, kOtherKey), ReadFailure(1554)},
    };
    // The backup holds other settings than the damaged file would.
    const Bytes backup =
        config_reference::EncodeFile(BlocksWith(kCfg, "primary.example", "from.backup.example"));
    for (const auto& [damaged, event] : cases) {
        SCOPED_TRACE(event);
        testing_support::TempFolder folder;
        setenv("TESSIL3_HOME", folder.Path().c_str(), 1);
        const std::string cfg = folder.File("RivaltServer.cfg");
        WriteBytes(cfg, damaged);
        WriteBytes(cfg + ".bak", backup);

        CConfigData store(folder.Path());
        ASSERT_TRUE(store.Startup());
        EXPECT_EQ(store.GetConnectionSettings().serverAddress, u"from.backup.example");
        EXPECT_EQ(store.GetInstallationId(), kGuid);
        EXPECT_EQ(EventTexts(), std::vector<std::string>{event});
        EXPECT_EQ(ReadBytes(cfg), backup);
        EXPECT_EQ(ReadBytes(cfg + ".bad"), damaged);
        EXPECT_EQ(ReadBytes(cfg + ".bak"), backup);
    }
}

// A missing file is not damage: it is restored without logging anything and without making a .bad.
TEST_F(ConfigDataTest, MissingFileIsRestoredFromTheBackup) {
    WriteBytes(Bak(), FixtureFile());
    CConfigData store(home_.Path());
    ASSERT_TRUE(store.Startup());
    EXPECT_EQ(store.GetConnectionSettings(), FixtureSettings());
    EXPECT_EQ(ReadBytes(Cfg()), FixtureFile());
    EXPECT_FALSE(Exists(Bad()));
    EXPECT_TRUE(EventTexts().empty());
}

// The backup fails too, at its own step, so both failures are logged, the start fails and the
// damaged file stays in place.
TEST_F(ConfigDataTest, DamagedBackupNeverReplacesTheFile) {
    const Bytes damaged = Truncated(FixtureFile(), 8);
    WriteBytes(Cfg(), damaged);
    WriteBytes(Bak(), {1, 0, 0, 0, 0x99, 0x99, 0, 0});
    CConfigData store(home_.Path());
    EXPECT_FALSE(store.Startup());
    EXPECT_EQ(EventTexts(), (std::vector<std::string>{ReadFailure(1554), ReadFailure(1518)}));
    EXPECT_EQ(ReadBytes(Cfg()), damaged);
    EXPECT_FALSE(Exists(Bad()));
}

// A settings document that does not parse still yields the identifier, but nothing of what the
// failed load left behind may overwrite the file, nor through a backup its backup.
TEST_F(ConfigDataTest, AfterAFailedLoadNothingIsWritten) {
    // UDP_NOTIFY of 7 breaks the settings value rules, so the start fails at the settings
    // document.
    const Bytes file =
        config_reference::EncodeFile(BlocksWith(kCfg, "<UDP_NOTIFY>1<", "<UDP_NOTIFY>7<"));
    WriteBytes(Cfg(), file);
    CConfigData store(home_.Path());
    ASSERT_FALSE(store.Startup());

    // Even a forced save is refused, with 1303 as its result.
    EXPECT_EQ(store.Save(true), 1303);
    EXPECT_FALSE(store.SetUdpNotify(false, {}));
    store.SetSyncInfo(FixtureSync());
    store.Shutdown();
    // Backup copies nothing. The events below follow these calls in order, the last coming from
    // Backup reading the file again.
    EXPECT_EQ(store.Backup(), 0);

    EXPECT_EQ(ReadBytes(Cfg()), file);
    EXPECT_FALSE(Exists(Bak()));
    EXPECT_EQ(LeveledEvents(),
              (std::vector<std::string>{Error(ReadFailure(1256)), Warning(SaveFailure(1303)),
                                        Error(SaveFailure(1303)), Error(SaveFailure(1303)),
                                        Error(ReadFailure(1256))}));
}

TEST_F(ConfigDataTest, NoPermissionToReadAndWriteTheFileFailsTheStart) {
    // Root ignores file permissions, so the read-only file would not make the start fail.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    WriteBytes(Cfg(), FixtureFile());
    // Readable but not writable; the store needs both.
    ASSERT_EQ(chmod(Cfg().c_str(), 0400), 0);
    CConfigData store(home_.Path());
    EXPECT_FALSE(store.Startup());
    EXPECT_EQ(EventTexts(), std::vector<std::string>{
                                "Insufficient permissions to read/write the configuration file."});
}

// ---- Saving ----

TEST_F(ConfigDataTest, SaveWritesOnlyWhenForcedOrSomethingChanged) {
    CConfigData store(home_.Path());
    StartOnFixture(store);
    // The file is removed behind the store's back; a save that finds nothing changed writes
    // nothing, and neither does Shutdown.
    ASSERT_EQ(unlink(Cfg().c_str()), 0);
    EXPECT_EQ(store.Save(false), 0);
    store.Shutdown();
    EXPECT_FALSE(Exists(Cfg()));

    // A time-sync reply is written once by the periodic save, then nothing more.
    SyncInfo sync = FixtureSync();
    // A changed sync reply is a pending change, so the next unforced save writes it once.
    sync.time = 1234567;
    store.SetSyncInfo(sync);
    EXPECT_EQ(store.Save(false), 0);
    ASSERT_TRUE(Exists(Cfg()));
    ASSERT_EQ(unlink(Cfg().c_str()), 0);
    EXPECT_EQ(store.Save(false), 0);
    EXPECT_FALSE(Exists(Cfg()));

    // A forced save writes even though nothing changed since the last save.
    EXPECT_EQ(store.Save(true), 0);
    CConfigData reloaded(home_.Path());
    ASSERT_TRUE(reloaded.Startup());
    EXPECT_EQ(reloaded.GetSyncInfo(), sync);
    EXPECT_EQ(reloaded.GetConnectionSettings(), FixtureSettings());

    // The stage's stop writes what is still unsaved.
    sync.state = 99;
    reloaded.SetSyncInfo(sync);
    // Shutdown writes the change that no save has written yet.
    reloaded.Shutdown();
    CConfigData third(home_.Path());
    ASSERT_TRUE(third.Startup());
    EXPECT_EQ(third.GetSyncInfo().state, 99);
    EXPECT_TRUE(EventTexts().empty());
}

// The system error behind a failed write is reported once per run of failures, as a warning (the
// changes stay for the next save); the console's setters still report each failure they meet.
TEST_F(ConfigDataTest, FailedSaveIsReportedAndWrittenByALaterSaveWhileChangesArePending) {
    // The folder does not exist yet, so the new installation cannot write its file.
    const std::string folder = home_.File("not-yet");
    CConfigData store(folder);
    ASSERT_TRUE(store.Startup());  // a new installation that cannot write its file yet
    // The setter reports failure but keeps the new ranges in memory, as the getter shows.
    EXPECT_FALSE(store.SetUdpNotify(true, {{0x7F000002, 0x7F000004}}));
    EXPECT_EQ(store.GetConnectionSettings().notifyRanges,
              (std::vector<IPADDRRANGE>{{0x7F000002, 0x7F000004}}));
    EXPECT_EQ(LeveledEvents(),
              (std::vector<std::string>{Warning(ReadFailure(1349, ENOENT)),
                                        Error(SaveFailure(1349)), Error(SaveFailure(1349))}));

    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Once the folder exists, an unforced save writes everything still pending, the identifier
    // included.
    EXPECT_EQ(store.Save(false), 0);
    CConfigData reloaded(folder);
    ASSERT_TRUE(reloaded.Startup());
    EXPECT_TRUE(reloaded.GetConnectionSettings().udpNotify);
    EXPECT_EQ(reloaded.GetInstallationId(), store.GetInstallationId());
}

// The periodic "Save config" on a full disk (the temporary file it writes first is a device node
// like /dev/full, where every write ends with ENOSPC; making one takes root, and a symlink would
// not do, since saves never follow one): one warning for the run, the time-sync data kept for the
// next save, which writes it once there is room. A new run is reported again, and the final save
// at stop is an error whenever it fails.
TEST_F(ConfigDataTest, PeriodicSaveOnAFullDiskIsReportedOncePerRunAndFinalFailureIsAnError) {
    // Making the device node below needs root.
    if (geteuid() != 0) GTEST_SKIP() << "a full disk is made with a device node, which takes root";
    CConfigData store(home_.Path());
    StartOnFixture(store);
    const Bytes before = ReadBytes(Cfg());
    const auto fillDisk = [&] {
        // Put where the save writes its temporary file first, so every save fails before the real
        // file is touched.
        ASSERT_EQ(mknod((Cfg() + ".tmp").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    };
    SyncInfo sync = FixtureSync();
    // Two failed saves in one run, with one warning between them.
    for (const int32_t time : {1001, 1002}) {
        sync.time = time;
        store.SetSyncInfo(sync);
        fillDisk();
        EXPECT_EQ(store.Save(false), 1368);
        EXPECT_EQ(ReadBytes(Cfg()), before);
    }
    const std::string full = ReadFailure(1368, ENOSPC);
    EXPECT_EQ(LeveledEvents(), std::vector<std::string>{Warning(full)});

    // The earlier failed save left the node in place, but this save now succeeds and writes the
    // kept time 1002.
    EXPECT_EQ(store.Save(false), 0) << "room again: the kept changes are written";
    CConfigData reloaded(home_.Path());
    ASSERT_TRUE(reloaded.Startup());
    EXPECT_EQ(reloaded.GetSyncInfo().time, 1002);

    sync.time = 1003;
    store.SetSyncInfo(sync);
    fillDisk();
    // The first failure after a success starts a new run and is warned again.
    EXPECT_EQ(store.Save(false), 1368);
    fillDisk();
    // The final save fails as well and is logged as errors rather than a warning.
    store.Shutdown();
    EXPECT_EQ(LeveledEvents(), (std::vector<std::string>{Warning(full), Warning(full), Error(full),
                                                         Error(SaveFailure(1368))}));
}

TEST_F(ConfigDataTest, SettingsTooLargeToReadBackAreNotWritten) {
    CConfigData store(home_.Path());
    StartOnFixture(store);
    const Bytes before = ReadBytes(Cfg());
    // 2000 names of 255 characters, about 510000 characters in all, too large to be read back.
    std::vector<ADDRESS_EX> names(2000, Named(std::u16string(255, u'n')));
    // Refused by size with EFBIG at the save step, before the file is written, so the file keeps
    // its bytes.
    EXPECT_FALSE(store.SetConnection(std::nullopt, std::nullopt, names));
    EXPECT_EQ(ReadBytes(Cfg()), before);
    EXPECT_EQ(LeveledEvents(), (std::vector<std::string>{Warning(ReadFailure(1368, EFBIG)),
                                                         Error(SaveFailure(1368))}));
}

TEST_F(ConfigDataTest, LoginPasswordChangesOnlyWithTheOldDigestAndIsSavedAtOnce) {
    CConfigData store(home_.Path());
    StartOnFixture(store);
    // The first three bytes are 9 and the rest are zero.
    const Digest16 next = {9, 9, 9};
    EXPECT_TRUE(store.CheckLoginPassword(kLogin));
    EXPECT_FALSE(store.CheckLoginPassword(Digest16{}));

    // A wrong old digest is refused, nothing is saved and the old digest still matches.
    const auto refused = store.ChangeLoginPassword(Digest16{}, next);
    EXPECT_FALSE(refused.matched);
    EXPECT_FALSE(refused.saved);
    EXPECT_TRUE(store.CheckLoginPassword(kLogin));

    const auto changed = store.ChangeLoginPassword(kLogin, next);
    EXPECT_TRUE(changed.matched);
    EXPECT_TRUE(changed.saved);
    // A fresh store sees the new digest with no explicit Save, so the change was written at once.
    CConfigData reloaded(home_.Path());
    ASSERT_TRUE(reloaded.Startup());
    EXPECT_TRUE(reloaded.CheckLoginPassword(next));
}

TEST_F(ConfigDataTest, SetConnectionReplacesOnlyTheValuesGiven) {
    CConfigData store(home_.Path());
    StartOnFixture(store);
    // nullopt leaves that value as it is; only the server address changes.
    ASSERT_TRUE(store.SetConnection(u"other.example", std::nullopt, std::nullopt));
    ConnectionSettings expected = FixtureSettings();
    expected.serverAddress = u"other.example";
    EXPECT_EQ(store.GetConnectionSettings(), expected);

    // A given empty value replaces the stored one: a zero digest and no announced addresses.
    ASSERT_TRUE(store.SetConnection(std::nullopt, Digest16{}, std::vector<ADDRESS_EX>{}));
    expected.connectionPassword = Digest16{};
    expected.announcedAddresses.clear();
    CConfigData reloaded(home_.Path());
    ASSERT_TRUE(reloaded.Startup());
    EXPECT_EQ(reloaded.GetConnectionSettings(), expected);
}

// Readers never see half of a change: the address and the digest are set together.
TEST_F(ConfigDataTest, ReadersSeeEachChangeWhole) {
    // Three readers keep checking that the address number and the first digest byte agree while
    // the main thread sets both together.
    CConfigData store(home_.Path());
    StartOnFixture(store);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                const ConnectionSettings settings = store.GetConnectionSettings();
                const std::string address = platform::Utf16ToUtf8(settings.serverAddress);
                // A prefix test; the fixture's "primary.example", read before the first change, is
                // skipped.
                if (address.rfind("gen-", 0) == 0 &&
                    settings.connectionPassword[0] != std::stoi(address.substr(4))) {
                    ++torn;
                }
            }
        });
    }
    for (int generation = 1; generation <= 40; ++generation) {
        // The first digest byte holds the number of the change, and 40 fits in one byte.
        Digest16 digest{};
        digest[0] = static_cast<uint8_t>(generation);
        ASSERT_TRUE(store.SetConnection(platform::Utf8ToUtf16("gen-" + std::to_string(generation)),
                                        digest, std::nullopt));
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    // Any reader that saw an address from one change and a digest from another counted a torn
    // read.
    EXPECT_EQ(torn, 0);
}

// ---- Backup ----

TEST_F(ConfigDataTest, BackupCopiesOnlyAChangedFileThatReadsCleanly) {
    CConfigData store(home_.Path());
    // With no file there is nothing to copy, and 0 is returned.
    EXPECT_EQ(store.Backup(), 0);  // no file yet
    StartOnFixture(store);
    ASSERT_EQ(store.Save(true), 0);

    // The first backup copies the file and returns 1; the next one returns 0, since the file has
    // not changed.
    EXPECT_EQ(store.Backup(), 1);
    EXPECT_EQ(ReadBytes(Bak()), ReadBytes(Cfg()));
    EXPECT_EQ(store.Backup(), 0);

    // Same values, same size, but a new random first block: only the checksum tells.
    const Bytes previous = ReadBytes(Cfg());
    ASSERT_EQ(store.Save(true), 0);
    ASSERT_EQ(ReadBytes(Cfg()).size(), previous.size());
    ASSERT_NE(ReadBytes(Cfg()), previous);
    EXPECT_EQ(store.Backup(), 1);
    EXPECT_EQ(ReadBytes(Bak()), ReadBytes(Cfg()));

    // A damaged file of the same size is not copied.
    const Bytes good = ReadBytes(Bak());
    Bytes damaged = good;
    // A damaged header byte. Backup reads the file before copying, fails where the wrong-magic
    // case does, and keeps the good backup.
    damaged[4] = 0x99;
    WriteBytes(Cfg(), damaged);
    EXPECT_EQ(store.Backup(), 0);
    EXPECT_EQ(ReadBytes(Bak()), good);
    EXPECT_EQ(EventTexts(), std::vector<std::string>{ReadFailure(1518)});
}

}  // namespace
