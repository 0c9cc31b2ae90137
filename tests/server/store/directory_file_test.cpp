// The directory files on disk: value forms, damaged and hostile files, the fall-back to the
// backup, the backup run, the guard that keeps files a failed load could not read, and the legacy
// import through its container.
#include "server/store/directory_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/text.h"
#include "server/store/directory_document.h"
#include "tests/server/store/directory_test_support.h"

namespace {

using namespace directory_test;

// ---------------------------------------------------------------------------------------------
// Value forms

TEST(DirectoryValues, NumbersMustPrintBackExactly) {
    // Each case gives a text, whether ParseDecimal must accept it, and the value it must yield.
    // Only plain, canonical decimal passes: no sign, no leading zero except "0" itself, no spaces,
    // no hex or exponent. "4294967296" is one past UINT32_MAX, so the 32-bit limit is checked
    // exactly at its edge.
    const struct {
        const char* text;
        bool valid;
        uint32_t value;
    } cases[] = {{"0", true, 0},           {"42", true, 42},   {"4294967295", true, 0xFFFFFFFF},
                 {"4294967296", false, 0}, {"007", false, 0},  {"+7", false, 0},
                 {"-1", false, 0},         {" 7", false, 0},   {"7 ", false, 0},
                 {"", false, 0},           {"0x10", false, 0}, {"1e3", false, 0}};
    for (const auto& c : cases) {
        // The value starts at 12345, not 0, so the accepted case "0" shows that the parse really
        // wrote its result. Refused cases do not check the value.
        uint32_t value = 12345;
        EXPECT_EQ(ParseDecimal(c.text, &value), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// GUIDs and OLE dates are written as upper-case hex of their bytes in memory order. Reading
// accepts either case but only the exact number of digits.
TEST(DirectoryValues, BinaryValuesAreUpperCaseHexInMemoryOrder) {
    const DirectoryGuid guid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    // Byte 0 (0x01) comes first as "01", so the text follows the array order and not any numeric
    // grouping of GUID fields.
    EXPECT_EQ(HexText(guid.data(), guid.size()), "0123456789ABCDEFFEDCBA9876543210");
    // The IEEE double 1.0 has the bits 0x3FF0000000000000. Stored in little-endian order, its
    // bytes are 00 00 00 00 00 00 F0 3F, and that is the text expected here.
    EXPECT_EQ(OleDateText(1.0), "000000000000F03F");

    DirectoryGuid read{};
    EXPECT_TRUE(ParseHex("0123456789abcdefFEDCBA9876543210", read.data(), read.size()));
    EXPECT_EQ(read, guid) << "either case reads";
    // The refused texts are 31 digits, 33 digits, a non-hex 'G', and a leading space. Each differs
    // from a good text in a single point.
    for (const char* bad :
         {"0123456789ABCDEFFEDCBA987654321", "0123456789ABCDEFFEDCBA98765432100",
          "0123456789ABCDEFFEDCBA987654321G", " 123456789ABCDEFFEDCBA9876543210"}) {
        EXPECT_FALSE(ParseHex(bad, read.data(), read.size())) << bad;
    }
    double date = 0;
    // Read back in memory order, the bytes form 0x40E5F90800000000: exponent 0x40E (2^15) with
    // fraction bits 0x5F908..., which is 1010111111001000.01 in binary, that is 45000.25.
    EXPECT_TRUE(ParseOleDate("0000000008F9E540", &date));
    EXPECT_EQ(date, 45000.25);
    // One digit short of the 16 that a double's 8 bytes need.
    EXPECT_FALSE(ParseOleDate("0000000008F9E54", &date));
}

// ---------------------------------------------------------------------------------------------
// Bounds of a document's size

// What a record adds to the document the writer makes of it (Record: the item's stored form).
template <class Record, class Item>
size_t Growth(const Item& item) {
    // The size of a document with no records is the baseline, so the difference from it counts
    // only the one record's bytes.
    std::list<Record> records;
    const size_t empty = BuildDirectoryDocument(kIdentity, GuidOf(1), 0, records).size();
    records.emplace_back();
    // Only the part of the stored record seen as an Item is assigned, so any fields of the stored
    // form beyond the item keep their defaults.
    static_cast<Item&>(records.back()) = item;
    return BuildDirectoryDocument(kIdentity, GuidOf(1), 0, records).size() - empty;
}

// These overloads pick the stored form that matches each item type, so the test can call
// Growth(agent) and Growth(group) alike.
size_t Growth(const AGENT_ITEM& item) { return Growth<AGENT_ITEM_EX>(item); }
size_t Growth(const AGROUP_ITEM& item) { return Growth<AGROUP_ITEM_EX>(item); }

// The bound a download is judged by must hold for whatever a name holds: every UTF-16 unit
// (markup, control characters, lone surrogates) and a surrogate pair, with the widest numbers.
// For names of plain letters it is exact, so that it does not turn away lists the file can hold.
TEST(DirectoryDocumentBounds, RecordBoundHoldsForEveryUnitAndIsExactForPlainNames) {
    // UINT32_MAX in every number field gives each number its widest decimal form, ten digits. Only
    // the names then vary.
    AGENT_ITEM agent = Agent(UINT32_MAX, u"", UINT32_MAX, UINT32_MAX);
    AGROUP_ITEM group = Group(UINT32_MAX, UINT32_MAX, u"");
    // All 65,536 code units are tried, each repeated three times in the name, the alias and the
    // group name. This covers units the XML writer must escape or encode specially. ASSERT stops
    // at the first unit that breaks the bound, and the message names that unit.
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        agent.name = agent.alias = group.name = std::u16string(3, static_cast<char16_t>(unit));
        ASSERT_LE(Growth(agent), DirectoryRecordBytes(agent)) << "unit " << unit;
        ASSERT_LE(Growth(group), DirectoryRecordBytes(group)) << "unit " << unit;
    }
    // The loop above only places units alone, so a valid surrogate pair is checked separately.
    agent.name = group.name = u"\xD83D\xDE00";  // one character outside the basic plane
    EXPECT_LE(Growth(agent), DirectoryRecordBytes(agent));
    EXPECT_LE(Growth(group), DirectoryRecordBytes(group));

    // Plain letters, digits and spaces need no escaping, so here the bound must equal the growth
    // and not merely exceed it.
    agent.name = group.name = u"PC-0042 Front Desk";
    agent.alias = u"reception";
    EXPECT_EQ(Growth(agent), DirectoryRecordBytes(agent));
    EXPECT_EQ(Growth(group), DirectoryRecordBytes(group));
    // The empty document's size must equal the base figure, so that the base plus the sum of
    // record bounds bounds the whole document.
    EXPECT_EQ(BuildDirectoryDocument(kIdentity, GuidOf(1), 0, std::list<AGENT_ITEM_EX>{}).size(),
              DirectoryDocumentBaseBytes(kDirectoryAgents));
}

// ---------------------------------------------------------------------------------------------
// Building files by hand

std::string AgentXml(const std::string& id, const std::string& name = "PC") {
    // The id is passed as text so that cases can put malformed numbers into an otherwise valid
    // record. The other fields are zero.
    return "<AGENT><ID>" + id + "</ID><PID>0</PID><NAME>" + name +
           "</NAME><ALIAS></ALIAS><IP>0</IP><LAST_LOGIN>0000000000000000</LAST_LOGIN></AGENT>";
}

// The defaults make a header the store accepts: BadRecordKeepsThoseBefore keeps records under it.
// Each bad case replaces a single field, so exactly one check fails.
struct Header {
    std::string root = "AGENT_FILE";
    std::string version = "1";
    std::string identity = "00112233445566778899AABBCCDDEEFF";
    std::string fileType = "1";
    // The mark carries its own tags, so that a case can leave the element out entirely by giving
    // an empty string.
    std::string guidMark = "<GUIDMARK>01010101010101010101010101010101</GUIDMARK>";
};

// Element order: VERSION, GUID_IDENTIFY, FILETYPE, GUIDMARK, DT_SYNCAGENT, then the records. The
// root name is used both to open and to close the document.
std::string AgentsXml(const std::string& records, const Header& header = {}) {
    return "<?xml version=\"1.0\"?><" + header.root + "><VERSION>" + header.version +
           "</VERSION><GUID_IDENTIFY>" + header.identity + "</GUID_IDENTIFY><FILETYPE>" +
           header.fileType + "</FILETYPE>" + header.guidMark +
           "<DT_SYNCAGENT>0000000000000000</DT_SYNCAGENT>" + records + "</" + header.root + ">";
}

// Two 32-bit words, the version and then the magic, come before the enciphered text. The defaults
// (1 and 13398) are the ones the good files here are built with.
std::string Envelope(std::string_view plain, uint32_t version = 1, uint32_t magic = 13398) {
    std::string file;
    Put<uint32_t>(file, version);
    Put<uint32_t>(file, magic);
    return file + EncipherIndependently(plain);
}

// A current-format file around an XML text written in UTF-8 here.
std::string FileOf(const std::string& xml) {
    // Passing true asks Utf16 for the closing zero character. The NoZeroCharacter case shows that
    // a text without it is refused.
    return Envelope(Utf16(platform::Utf8ToUtf16(xml), true));
}

class DirectoryFileTest : public DirectoryTest {
protected:
    // A store that saved three computers, and the backup run that copied them.
    std::string SaveThreeAndBackUp() {
        // The test support starts a store on the fixture's home folder. The returned bytes are the
        // saved file, which the backup run must have copied unchanged.
        auto store = Started();
        EXPECT_TRUE(store->ReplaceAgents(
            GuidOf(7), {Agent(1, u"PC-1"), Agent(2, u"PC-2"), Agent(3, u"PC-3")}));
        EXPECT_TRUE(store->SaveDirty());
        store->BackUp();
        const std::string saved = Read(AgentsFile());
        EXPECT_EQ(Read(AgentsFile() + ".bak"), saved);
        return saved;
    }

    // Reading from 0 yields every record, so the decoded size is the number of computers in
    // memory.
    size_t AgentCount(CAgentAndGroupData& store) {
        return DecodeAgents(store.ReadAgentsSince(0)).size();
    }

    // Only the GUID matters to these tests, so the sync time is read and dropped.
    DirectoryGuid AgentsGuid(CAgentAndGroupData& store) {
        DirectoryGuid guid{};
        double syncTime = 0;
        store.GetGuidAndSyncTime(kDirectoryAgents, &guid, &syncTime);
        return guid;
    }
};

// ---------------------------------------------------------------------------------------------
// Damaged and hostile files without a backup

struct BadFile {
    // The name becomes the test's name. make plants the fault at the given path. event is the one
    // event id the load must report, and recordsKept is how many records survive it.
    const char* name;
    std::function<void(const std::string& path)> make;
    uint32_t event;
    size_t recordsKept;
};

class BadFileTest : public DirectoryFileTest, public testing::WithParamInterface<BadFile> {};

// Each fault is reported with its message; the kind starts with what was read before the fault
// and a random GUID, and the file stays as it was until a download replaces the list.
TEST_P(BadFileTest, IsReportedAndNeverOverwrittenByWhatWasRead) {
    GetParam().make(AgentsFile());
    struct stat before {};
    ::lstat(AgentsFile().c_str(), &before);
    // Bytes are read only from a regular file. Opening the FIFO for reading would block until some
    // writer opened it.
    const std::string bytes = S_ISREG(before.st_mode) ? Read(AgentsFile()) : "";

    auto store = Started();
    // Exactly one event: a second report, for example from a backup attempt, would fail this
    // check, and there is no backup in these cases.
    EXPECT_EQ(Events(), std::vector<uint32_t>{GetParam().event});
    EXPECT_EQ(AgentCount(*store), GetParam().recordsKept);
    EXPECT_NE(AgentsGuid(*store), GuidOf(1)) << "a failed load never takes the file's GUID";

    // When some records were kept, a change to computer 1 marks the list dirty. The save must
    // still refuse, because writing would replace the unread rest of the file with the partial
    // list.
    if (GetParam().recordsKept > 0) {
        EXPECT_TRUE(store->UpdateAgent(1, {.name = u"changed"}));
        EXPECT_FALSE(store->SaveDirty()) << "the change is held back";
    }
    // Shutdown runs the final save, which must be held back too. The inode check below would catch
    // a file renamed into place.
    store->Shutdown();
    struct stat after {};
    ::lstat(AgentsFile().c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was not replaced";
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(Read(AgentsFile()), bytes);
    }

    // A download makes the list whole again, and then it is written.
    store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(9), {Agent(5, u"fresh")}));
    // A save is checked only where a regular file stood. For the FIFO case the test ends after the
    // replace is accepted.
    if (S_ISREG(before.st_mode)) {
        ASSERT_TRUE(store->SaveDirty());
        EXPECT_EQ(AgentCount(*Started()), 1u);
    }
}

// The words come first, then `extra` filler bytes. For example, Bytes({1}, 3) is a 4-byte word
// plus "xxx", 7 bytes, one short of the 8-byte header.
std::string Bytes(std::initializer_list<uint32_t> words, size_t extra = 0) {
    std::string bytes;
    for (const uint32_t word : words)
        Put<uint32_t>(bytes, word);
    return bytes + std::string(extra, 'x');
}

// The bytes are captured by value, so each lambda keeps its own copy after the case table has been
// built.
auto Writes(std::string bytes) {
    return [bytes](const std::string& path) { WriteFile(path, bytes); };
}

// Two valid records. The cases append a bad third record to them to show that records read before
// a fault are kept.
const std::string kGood = AgentXml("1") + AgentXml("2");

// The cases fall into groups by the id they expect: 1404 for empty, too short and FIFO files; 1405
// for content that is unreadable or inconsistent; 1403 for version 2; 1406 for another
// installation; 1407 for a wrong magic or file type; and 1401 for a file whose words come in the
// order 13398, 1, the order the legacy container begins with.
INSTANTIATE_TEST_SUITE_P(
    Faults, BadFileTest,
    testing::Values(
        BadFile{"Empty", Writes(""), 1404, 0},
        BadFile{"ShorterThanAWord", Writes("\x01\x00\x00"), 1404, 0},
        BadFile{"ShorterThanTheHeader", Writes(Bytes({1}, 3)), 1405, 0},
        BadFile{"WrongMagic", Writes(Bytes({1, 0x1234}, 24)), 1407, 0},
        BadFile{"FileVersion2", Writes(Envelope(Utf16(u"<a/>", true), 2)), 1403, 0},
        BadFile{"CipherNotInBlocks", Writes(Bytes({1, 13398}, 29)), 1405, 0},
        BadFile{"CipherOfAnotherKey", Writes(Bytes({1, 13398}, 64)), 1405, 0},
        BadFile{"OddTextLength", Writes(Envelope(Utf16(u"<a/>", true) + "x")), 1405, 0},
        BadFile{"NoZeroCharacter", Writes(Envelope(Utf16(u"<a/>", false))), 1405, 0},
        BadFile{"NotXml", Writes(FileOf("<AGENT_FILE><VERSION>1</AGENT_FILE")), 1405, 0},
        BadFile{"GroupsRoot", Writes(FileOf(AgentsXml(kGood, {.root = "AGROUP_FILE"}))), 1405, 0},
        BadFile{"DocumentVersion2", Writes(FileOf(AgentsXml(kGood, {.version = "2"}))), 1403, 0},
        BadFile{"OtherInstallation",
                Writes(FileOf(AgentsXml(kGood, {.identity = "FF112233445566778899AABBCCDDEEFF"}))),
                1406, 0},
        BadFile{"GroupsFileType", Writes(FileOf(AgentsXml(kGood, {.fileType = "2"}))), 1407, 0},
        BadFile{"NoGuidMark", Writes(FileOf(AgentsXml(kGood, {.guidMark = ""}))), 1405, 0},
        BadFile{"BadRecordKeepsThoseBefore", Writes(FileOf(AgentsXml(kGood + AgentXml("0x3")))),
                1405, 2},
        BadFile{"LeadingZeroId", Writes(FileOf(AgentsXml(AgentXml("1") + AgentXml("007")))), 1405,
                1},
        BadFile{"IdBeyond32Bits", Writes(FileOf(AgentsXml(AgentXml("4294967296")))), 1405, 0},
        BadFile{"DuplicateId", Writes(FileOf(AgentsXml(kGood + AgentXml("1")))), 1405, 2},
        BadFile{"LegacyGarbage", Writes(Bytes({13398, 1}, 40)), 1401, 0},
        // Sparse: the size alone must refuse it, before anything is allocated for it.
        BadFile{"Huge",
                [](const std::string& path) {
                    // A valid 8-byte header with nothing after it.
                    WriteFile(path, Bytes({1, 13398}));
                    // Extends the file to 200 MiB (209,715,200 bytes) without writing data, so it
                    // is sparse. Only a check of the size before reading can refuse it cheaply.
                    ASSERT_EQ(::truncate(path.c_str(), off_t{200} << 20), 0);
                },
                1405, 0},
        BadFile{"Fifo",
                [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 1404,
                0}),
    [](const testing::TestParamInfo<BadFile>& test) { return test.param.name; });

// Each group record is well-formed, but group 1's parent is 2 and group 2's parent is 1. The cycle
// shows only when the list is taken as a whole.
TEST_F(DirectoryFileTest, GroupsFileWithAParentCycleIsRefused) {
    const std::string xml =
        "<AGROUP_FILE><VERSION>1</VERSION><GUID_IDENTIFY>00112233445566778899AABBCCDDEEFF"
        "</GUID_IDENTIFY><FILETYPE>2</FILETYPE><GUIDMARK>01010101010101010101010101010101"
        "</GUIDMARK><DT_SYNCAGROUP>0000000000000000</DT_SYNCAGROUP>"
        "<AGROUP><ID>1</ID><PID>2</PID><NAME>a</NAME></AGROUP>"
        "<AGROUP><ID>2</ID><PID>1</PID><NAME>b</NAME></AGROUP></AGROUP_FILE>";
    WriteFile(GroupsFile(), FileOf(xml));
    auto store = Started();
    EXPECT_EQ(Events(), std::vector<uint32_t>{1405});
    // The whole groups list is dropped, not the two records alone. Nothing in the file is kept.
    EXPECT_TRUE(store->ReadGroupsSince(0).empty());
}

// Root reads and writes every file, so under root the store runs in a child as user nobody.
TEST_F(DirectoryFileTest, FileWithoutReadWritePermissionFailsTheStart) {
    // The save comes first, so the computers file exists before its mode is changed.
    SaveThreeAndBackUp();
    // 65534 is the usual id of the user and group named nobody.
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        // Everything is handed to nobody, so the 0400 mode below, read for the owner only, is what
        // the child process meets.
        ASSERT_EQ(::chown(home_.Path().c_str(), kNobody, kNobody), 0);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Path()))
            ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(AgentsFile().c_str(), 0400), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid must come before setuid: once the user id is no longer root, the process may not
        // change its group. Exit 90 separates a failed drop of root from the store's own result.
        if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
        ::_exit(NewStore()->Startup() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child exits with 0 only when Startup returned false, which is the outcome this test
    // requires.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the start did not fail";
    EXPECT_EQ(Events(), std::vector<uint32_t>{1400});
}

// ---------------------------------------------------------------------------------------------
// The backup

struct Damage {
    // apply damages the file, given its path and the bytes saved before. events lists the ids
    // expected while the backup takes over; it is empty when the file is simply missing.
    const char* name;
    std::function<void(const std::string& path, const std::string& saved)> apply;
    std::vector<uint32_t> events;
};

class DamagedFileTest : public DirectoryFileTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedFileTest, GoodBackupIsCopiedOverTheFileAndLoaded) {
    // A good backup exists before each damage, so the load can fall back to it.
    const std::string saved = SaveThreeAndBackUp();
    GetParam().apply(AgentsFile(), saved);

    auto store = Started();
    EXPECT_EQ(Events(), GetParam().events);
    EXPECT_EQ(AgentCount(*store), 3u);
    EXPECT_EQ(AgentsGuid(*store), GuidOf(7));
    // The restored file equals the saved bytes, so the backup was copied over the damaged file and
    // not only loaded into memory.
    EXPECT_EQ(Read(AgentsFile()), saved);
    struct stat file {
    }, backup{};
    ASSERT_EQ(::stat(AgentsFile().c_str(), &file), 0);
    ASSERT_EQ(::stat((AgentsFile() + ".bak").c_str(), &backup), 0);
    // The seconds and nanoseconds of the modification time match the backup's, so the copy carries
    // over the backup's time.
    EXPECT_EQ(file.st_mtim.tv_nsec, backup.st_mtim.tv_nsec) << "the restored copy keeps its time";
    EXPECT_EQ(file.st_mtim.tv_sec, backup.st_mtim.tv_sec);
}

std::string Flipped(std::string bytes, size_t at) {
    // XOR with 0x5A always changes the byte. at() throws if the offset lies beyond the file.
    bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x5A);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFileTest,
    testing::Values(Damage{"Missing",
                           [](const std::string& path, const std::string&) {
                               ::unlink(path.c_str());
                           },
                           {}},
                    // The cipher block under the root element's name: it deciphers, but into
                    // nonsense that only the document check can see.
                    Damage{"FlippedInTheMiddle",
                           [](const std::string& path, const std::string& saved) {
                               // Byte 104 lies inside the cipher text, past the 8-byte header.
                               WriteFile(path, Flipped(saved, 104));
                           },
                           {1405}},
                    Damage{"FlippedInThePadding",
                           [](const std::string& path, const std::string& saved) {
                               // The last byte belongs to the final cipher block, which holds the
                               // padding.
                               WriteFile(path, Flipped(saved, saved.size() - 1));
                           },
                           {1405}},
                    Damage{"TornInHalf",
                           [](const std::string& path, const std::string& saved) {
                               // Half of the file loses its last cipher blocks, padding included.
                               WriteFile(path, saved.substr(0, saved.size() / 2));
                           },
                           {1405}},
                    Damage{"Truncated",
                           [](const std::string& path, const std::string&) { WriteFile(path, ""); },
                           {1404}},
                    Damage{"WrongMagic",
                           [](const std::string& path, const std::string& saved) {
                               // Byte 5 lies in the second header word, the magic.
                               WriteFile(path, Flipped(saved, 5));
                           },
                           {1407}},
                    Damage{"WrongVersion",
                           [](const std::string& path, const std::string& saved) {
                               // Byte 0 is the low byte of the first header word, the version.
                               WriteFile(path, Flipped(saved, 0));
                           },
                           {1403}}),
    [](const testing::TestParamInfo<Damage>& test) { return test.param.name; });

TEST_F(DirectoryFileTest, DamagedFileAndDamagedBackupLeaveAnEmptyListAndBothFiles) {
    const std::string saved = SaveThreeAndBackUp();
    // The file is damaged in its middle and the backup in its padding, so neither can load.
    WriteFile(AgentsFile(), Flipped(saved, 104));
    WriteFile(AgentsFile() + ".bak", Flipped(saved, saved.size() - 1));
    const std::string backup = Read(AgentsFile() + ".bak");

    auto store = Started();
    // One report for the file and one for the backup that was tried after it.
    EXPECT_EQ(Events(), (std::vector<uint32_t>{1405, 1405}));
    EXPECT_EQ(AgentCount(*store), 0u);
    // With nothing loaded, the backup run must not copy the damaged file over the damaged backup.
    // The final check compares against the backup's bytes from before the start.
    store->BackUp();
    store->Shutdown();
    EXPECT_EQ(Read(AgentsFile() + ".bak"), backup) << "nothing replaced the backup";
}

TEST_F(DirectoryFileTest, OtherInstallationsFileFailsWithoutTryingTheBackup) {
    SaveThreeAndBackUp();
    const std::string foreign =
        FileOf(AgentsXml(kGood, {.identity = "FF112233445566778899AABBCCDDEEFF"}));
    WriteFile(AgentsFile(), foreign);

    auto store = Started();
    // Only 1406, with no second event, so the backup was never tried for another installation's
    // file. Compare with the two events above.
    EXPECT_EQ(Events(), std::vector<uint32_t>{1406});
    EXPECT_EQ(AgentCount(*store), 0u);
    EXPECT_EQ(Read(AgentsFile()), foreign) << "the backup was not copied over it";

    // The identifier changed for good: the next download is written under it.
    identity_ = GuidOf(0xEE);
    store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(8), {Agent(4, u"new")}));
    ASSERT_TRUE(store->SaveDirty());
    // A fresh store loads the list written under the new identifier, so the save used that
    // identifier.
    EXPECT_EQ(AgentCount(*Started()), 1u);
}

TEST_F(DirectoryFileTest, BackupRunCopiesOnlyChangedFilesThatLoadCompletely) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1")}));
    ASSERT_TRUE(store->SaveDirty());
    const std::string backupPath = AgentsFile() + ".bak";
    // The first backup run copies the newly saved file.
    store->BackUp();
    ASSERT_EQ(Read(backupPath), Read(AgentsFile()));
    struct stat first {};
    ASSERT_EQ(::stat(backupPath.c_str(), &first), 0);

    store->BackUp();
    struct stat again {};
    ASSERT_EQ(::stat(backupPath.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, first.st_ino) << "an unchanged file is not copied again";

    const std::string good = Read(backupPath);
    // Each replacement fails to load completely: a broken document, another installation's
    // identity, a record with the id "x", and a legacy container. None of them may reach the
    // backup.
    const std::string replacements[] = {
        FileOf("<AGENT_FILE>not a directory"),
        FileOf(AgentsXml(kGood, {.identity = "FF112233445566778899AABBCCDDEEFF"})),
        FileOf(AgentsXml(kGood + AgentXml("x"))),
        Bytes({13398, 1}, 40),  // legacy files stay as they are
    };
    for (const std::string& replacement : replacements) {
        WriteFile(AgentsFile(), replacement);
        store->BackUp();
        EXPECT_EQ(Read(backupPath), good);
    }
    // Four replacements give three events. The legacy container is reported by nothing here.
    EXPECT_EQ(Events(), (std::vector<uint32_t>{1405, 1406, 1405}));

    // A real change and save make the file new and whole again, so the next run copies it.
    ASSERT_TRUE(store->UpdateAgent(1, {.name = u"PC-1b"}));
    ASSERT_TRUE(store->SaveDirty());
    store->BackUp();
    EXPECT_EQ(Read(backupPath), Read(AgentsFile()));
}

TEST_F(DirectoryFileTest, SaveLeavesNoTemporaryFileAndSurvivesAStaleOne) {
    // A temporary file left by an earlier crash sits at the name the save writes first.
    WriteFile(AgentsFile() + ".tmp", "left over by a crash");
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1")}));
    ASSERT_TRUE(store->SaveDirty());
    // The save renames or removes its temporary file, so none is left behind.
    EXPECT_NE(::access((AgentsFile() + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(AgentCount(*Started()), 1u);
}

TEST_F(DirectoryFileTest, SaveIntoAMissingFolderFailsAndStaysDirty) {
    CAgentAndGroupData::Options options;
    options.homeFolder = home_.File("not-there");
    CAgentAndGroupData store(options);
    store.SetIdentitySource([] { return kIdentity; });
    // Startup succeeds even though the folder does not exist; only saving needs it.
    ASSERT_TRUE(store.Startup());
    ASSERT_TRUE(store.ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1")}));
    EXPECT_FALSE(store.SaveDirty());
    ASSERT_EQ(::mkdir(home_.File("not-there").c_str(), 0700), 0);
    // The failed save left the list dirty, so this save writes it without a new change.
    EXPECT_TRUE(store.SaveDirty()) << "the next run saves what is still dirty";
}

TEST_F(DirectoryFileTest, NothingIsWrittenAfterShutdownEvenIfItsSaveFailed) {
    CAgentAndGroupData::Options options;
    options.homeFolder = home_.File("late");
    CAgentAndGroupData store(options);
    store.SetIdentitySource([] { return kIdentity; });
    ASSERT_TRUE(store.Startup());
    ASSERT_TRUE(store.ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1")}));
    store.Shutdown();  // its save fails: the folder is missing
    ASSERT_EQ(::mkdir(home_.File("late").c_str(), 0700), 0);
    // The list was emptied at shutdown. Writing it now would replace the file with an empty list.
    store.SaveDirty();  // a timer work item that ran late
    EXPECT_NE(::access(home_.File("late/RivaltAgent.dat").c_str(), F_OK), 0)
        << "the emptied list was written";
}

// ---------------------------------------------------------------------------------------------
// Saves that fail

// The next save of the file fails as on a full disk: the temporary file it writes first is a
// device node like /dev/full, where every write ends with ENOSPC (the save removes it again).
// Making the node takes root; a symlink would not do, since saves never follow one.
bool CanFillDisk() { return ::geteuid() == 0; }
// Char device major 1, minor 7 is the Linux numbering of /dev/full. The ASSERT inside a helper
// ends only this function, not the calling test.
void FillDiskFor(const std::string& path) {
    ASSERT_EQ(::mknod((path + ".tmp").c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
}

// The catalogue's texts of the two save failures for the computers, as the operator reads them.
std::string SaveFailureText(uint32_t message, int location, int error) {
    const std::string values = "Data Type: 1; Error Location: " + std::to_string(location);
    const std::string reason = std::to_string(error) + "|0.";
    if (message == 1430) {
        return "Failed  to open file while data is being saved. " + values + ", Reason:" + reason;
    }
    return "Failed to write to file while data is being saved. " + values + ", Reason: " + reason;
}

// While the disk stays full every periodic save fails; the first failure of the run is reported
// with its reason, the file stays as it was and the check-ins stay in memory. Once there is room,
// the next save writes them all; a new failure after that success is reported again.
TEST_F(DirectoryFileTest, FailedSavesAreReportedOncePerRunAndWrittenOnceThereIsRoom) {
    if (!CanFillDisk()) GTEST_SKIP() << "a full disk is made with a device node, which takes root";
    auto store = Started();
    // The first save goes through, giving a baseline file that every failed save must leave
    // unchanged.
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1"), Agent(2, u"PC-2")}));
    ASSERT_TRUE(store->SaveDirty());
    const std::string saved = Read(AgentsFile());
    for (const uint32_t id : {1u, 2u}) {
        ASSERT_TRUE(store->UpdateAgent(id, {.name = u"checked-in", .lastLogin = 45000.75}));
        // The node is made again each time, since the failed save removes it.
        FillDiskFor(AgentsFile());
        EXPECT_FALSE(store->SaveDirty());
        EXPECT_EQ(Read(AgentsFile()), saved);
    }
    auto records = EventRecords();
    // Two failed saves give a single record, because both belong to the same run of failures.
    ASSERT_EQ(records.size(), 1u) << "one record for the run";
    EXPECT_EQ(records[0].messageId, 1431u);
    EXPECT_EQ(records[0].level, kEventWarning);
    EXPECT_EQ(records[0].text, SaveFailureText(1431, 116, ENOSPC));

    // No node is left after the loop, so this save succeeds and writes both check-ins held in
    // memory.
    ASSERT_TRUE(store->SaveDirty());
    // A separate store reading the file shows that the check-ins reached the disk, not just
    // memory.
    for (const ConsoleAgent& agent : DecodeAgents(Started()->ReadAgentsSince(0))) {
        EXPECT_EQ(agent.name, u"checked-in");
        EXPECT_EQ(agent.lastLogin, 45000.75);
    }

    ASSERT_TRUE(store->UpdateAgent(1, {.name = u"again"}));
    FillDiskFor(AgentsFile());
    EXPECT_FALSE(store->SaveDirty());
    // The success ended the run, so the new failure starts a new run and adds a second record.
    EXPECT_EQ(EventRecords().size(), 2u) << "a new run after a success is reported again";
}

// The final save at stop is reported as an error whenever it fails, even within a run already
// reported: what it could not write is lost. The message tells a file that could not be created
// from one that could not be written.
TEST_F(DirectoryFileTest, FailedFinalSaveIsAnErrorWithItsReason) {
    // Each case makes the temporary name unusable in its own way. It also gives the message,
    // location and errno expected in the final save's record, and whether root is needed.
    const struct {
        const char* what;
        std::function<void(const std::string& path)> fail;
        uint32_t message;
        int location;
        int error;
        bool needsRoot;
    } cases[] = {
        {"full disk", FillDiskFor, 1431, 116, ENOSPC, true},
        {"cannot create",
         [](const std::string& path) { std::filesystem::create_directory(path + ".tmp"); }, 1430,
         115, EISDIR, false},
        // A link planted at the temporary name would send the directory wherever it points.
        {"link at the temporary name",
         [](const std::string& path) {
             // The error_code form does not throw if the link already exists. fail is called twice
             // per case, and the failed save may have left the link in place.
             std::error_code exists;
             std::filesystem::create_symlink(path + ".elsewhere", path + ".tmp", exists);
         },
         1430, 115, ELOOP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The full-disk case needs root to make its device node, so without root it is skipped.
        if (c.needsRoot && !CanFillDisk()) continue;
        // Records pile up across cases, so counts are taken relative to this starting point.
        const size_t before = EventRecords().size();
        auto store = Started();
        ASSERT_TRUE(store->ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1")}));
        // The periodic save fails first, opening a run that is reported as a warning.
        c.fail(AgentsFile());
        EXPECT_FALSE(store->SaveDirty());
        // The fault is set up again because the failed save may have removed what sat at the
        // temporary name.
        c.fail(AgentsFile());
        store->Shutdown();
        const auto records = EventRecords();
        // Two records: the warning for the periodic save and the error for the final one, even
        // within the same run.
        ASSERT_EQ(records.size(), before + 2);
        EXPECT_EQ(records[before].level, kEventWarning);
        EXPECT_EQ(records.back().level, kEventError);
        EXPECT_EQ(records.back().messageId, c.message);
        EXPECT_EQ(records.back().text, SaveFailureText(c.message, c.location, c.error));
        // The link's target never appears, so the save did not follow the link.
        EXPECT_FALSE(std::filesystem::exists(AgentsFile() + ".elsewhere"));
        // Removes the directory, node or link before the next case.
        std::filesystem::remove_all(AgentsFile() + ".tmp");
    }
}

// Check-ins can lengthen names past what any download may bring. A save whose file would be larger
// than the store reads back is refused before anything is written (EFBIG, with the size the file
// would have had in KiB): the file stays as it was, the names stay in memory, and a save that fits
// again writes them.
TEST_F(DirectoryFileTest, SaveTooLargeToBeReadBackIsRefusedAndTheDataKept) {
    auto store = Started();
    ASSERT_TRUE(store->ReplaceAgents(GuidOf(7), {Agent(1, u"PC-1"), Agent(2, u"PC-2")}));
    ASSERT_TRUE(store->SaveDirty());
    const std::string saved = Read(AgentsFile());

    // In the XML each '&' is written as "&amp;", five UTF-16 units or 10 bytes. So a name of a
    // tenth of the limit in units alone takes about the limit in bytes, and the rest of the file
    // pushes it over.
    const std::u16string huge(kMaxDirectoryFileBytes / 10, u'&');  // "&amp;" in the file
    ASSERT_TRUE(store->UpdateAgent(1, {.name = huge}));
    EXPECT_FALSE(store->SaveDirty());
    EXPECT_EQ(Read(AgentsFile()), saved);
    const auto records = EventRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].messageId, 1431u);
    // Location 117 and EFBIG, followed by the size in KiB the file would have had.
    const std::string reason = "Error Location: 117, Reason: " + std::to_string(EFBIG) + "|1310";
    EXPECT_NE(records[0].text.find(reason), std::string::npos) << records[0].text;
    // The name is still held in memory in full, read from the last record the store returns.
    EXPECT_EQ(DecodeAgents(store->ReadAgentsSince(0)).back().name, huge);

    ASSERT_TRUE(store->UpdateAgent(1, {.name = u"PC-1 again"}));
    ASSERT_TRUE(store->SaveDirty());
    // A fresh store loads the shorter name, so the save that fits wrote the kept data.
    EXPECT_EQ(DecodeAgents(Started()->ReadAgentsSince(0)).back().name, u"PC-1 again");
}

// ---------------------------------------------------------------------------------------------
// Legacy files

using Entries = std::vector<std::pair<std::string, std::string>>;

// Each descriptor is the UTF-16 name zero-padded to 512 bytes, then an unused word, then the value
// size: 520 bytes in all. A size of 0 marks a text with its own length, as the 0 entries for the
// name, alias and note show.
std::string FieldInfo(const std::vector<std::pair<std::u16string, uint32_t>>& fields) {
    std::string info;
    for (const auto& [name, size] : fields) {
        std::string descriptor = Utf16(name, false);
        descriptor.resize(512, '\0');
        Put<uint32_t>(descriptor, 0xDEADBEEF);  // not read
        Put<uint32_t>(descriptor, size);
        info += descriptor;
    }
    return info;
}

// The length in UTF-16 units, then the units and a closing zero character. For example, "note"
// becomes 4 + 4×2 + 2 = 14 bytes.
std::string TextValue(std::u16string_view text) {
    std::string value;
    Put<uint32_t>(value, static_cast<uint32_t>(text.size()));
    return value + Utf16(text, true);
}

// The block holds the installation identity, the data type (1 for computers, 2 for groups), the
// list GUID, a word left at zero, and the sync time as a double.
std::string BasicInfo(const DirectoryGuid& identity, uint32_t type, const DirectoryGuid& guid,
                      double syncTime) {
    std::string info(identity.begin(), identity.end());
    Put<uint32_t>(info, type);
    info.append(guid.begin(), guid.end());
    Put<uint32_t>(info, 0);
    Put<double>(info, syncTime);
    return info;
}

// Fields in an order of their own, with two the import does not know.
const std::vector<std::pair<std::u16string, uint32_t>> kLegacyAgentFields = {
    {u"AGT_ID", 4}, {u"OLD_NOTE", 0},  {u"AGT_NAME", 0},  {u"AGT_PID", 4},
    {u"AGT_IP", 4}, {u"OLD_FLAGS", 3}, {u"AGT_ALIAS", 0}, {u"AGT_LAST_LOGIN", 8}};

// Values follow kLegacyAgentFields in order. The PID is 70 + id, the IP is 0x7F000000 + id, "abc"
// fills the 3-byte OLD_FLAGS field, and the last login is 44000.5 + id, so each record's numbers
// can be checked after import.
std::string LegacyAgent(uint32_t id, std::u16string_view name) {
    std::string record;
    Put<uint32_t>(record, id);
    record += TextValue(u"note");
    record += TextValue(name);
    Put<uint32_t>(record, 70 + id);
    Put<uint32_t>(record, 0x7F000000 + id);
    record += "abc";
    record += TextValue(u"alias");
    Put<double>(record, 44000.5 + id);
    return record;
}

Entries LegacyAgents() {
    // The version text with spaces and a tab around its fields. The import test expects no event
    // for it.
    return {{"VERSION", Utf16(u"0; 1 ;\t2", true)},
            {"BASIC_INFO", BasicInfo(kIdentity, 1, GuidOf(0xC3), 43000.75)},
            {"FIELD_INFO", FieldInfo(kLegacyAgentFields)},
            {"DATA_CONTENT", LegacyAgent(1, u"PC-1") + LegacyAgent(2, u"PC-2")}};
}

// Returns a reference so that a case can replace an entry's bytes in place. It throws when the
// entry is absent.
std::string& EntryOf(Entries& entries, const std::string& name) {
    for (auto& entry : entries) {
        if (entry.first == name) return entry.second;
    }
    throw std::runtime_error("no entry " + name);
}

TEST_F(DirectoryFileTest, LegacyFileIsImportedAndKeptUntilTheFirstChange) {
    const std::string legacy = LegacyContainer(LegacyAgents());
    WriteFile(AgentsFile(), legacy);
    auto store = Started();
    EXPECT_TRUE(Events().empty());
    const auto agents = DecodeAgents(store->ReadAgentsSince(0));
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[1].id, 2u);
    EXPECT_EQ(agents[1].name, u"PC-2");
    // 72 comes from the PID field, 70 + 2, so AGT_PID is imported as the group id.
    EXPECT_EQ(agents[1].groupId, 72u);
    EXPECT_EQ(agents[1].ip, 0x7F000002u);
    EXPECT_EQ(agents[1].alias, u"alias");
    // 44002.5 is 44000.5 + 2, from the AGT_LAST_LOGIN field.
    EXPECT_EQ(agents[1].lastLogin, 44002.5);
    DirectoryGuid guid{};
    double syncTime = 0;
    store->GetGuidAndSyncTime(kDirectoryAgents, &guid, &syncTime);
    EXPECT_EQ(guid, GuidOf(0xC3));
    EXPECT_EQ(syncTime, 43000.75);

    // The import marks nothing dirty, so the save succeeds without writing.
    EXPECT_TRUE(store->SaveDirty());
    store->BackUp();
    EXPECT_EQ(Read(AgentsFile()), legacy) << "an import alone writes nothing";
    EXPECT_NE(::access((AgentsFile() + ".bak").c_str(), F_OK), 0)
        << "legacy files are not backed up";

    ASSERT_TRUE(store->UpdateAgent(1, {.name = u"PC-1b"}));
    ASSERT_TRUE(store->SaveDirty());
    // The first word is now the version 1, while the legacy container began with 13398.
    EXPECT_EQ(Read(AgentsFile()).substr(0, 4), Bytes({1})) << "now in the current format";
    EXPECT_EQ(DecodeAgents(Started()->ReadAgentsSince(0)).size(), 2u);
}

TEST_F(DirectoryFileTest, LegacyGroupsAreImported) {
    std::string records;
    for (const auto& [id, parent, name] :
         {std::tuple{1u, 0u, u"All"}, std::tuple{2u, 1u, u"Sales"}, std::tuple{3u, 77u, u"Lost"}}) {
        Put<uint32_t>(records, id);
        Put<uint32_t>(records, parent);
        records += TextValue(name);
    }
    WriteFile(GroupsFile(),
              LegacyContainer(
                  {{"VERSION", Utf16(u"1", true)},
                   {"BASIC_INFO", BasicInfo(kIdentity, 2, GuidOf(0xD4), 0)},
                   {"FIELD_INFO",
                    FieldInfo({{u"AGT_GRP_ID", 4}, {u"AGT_GRP_PID", 4}, {u"AGT_GRP_NAME", 0}})},
                   {"DATA_CONTENT", records}}));
    auto store = Started();
    EXPECT_TRUE(Events().empty());
    const auto groups = DecodeGroups(store->ReadGroupsSince(0));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[1].name, u"Sales");
    EXPECT_EQ(groups[1].parentId, 1u);
    EXPECT_EQ(groups[2].parentId, 0u) << "an orphan goes to the top level";
}

struct LegacyFault {
    const char* name;
    std::function<std::string()> file;
    uint32_t event;
    size_t recordsKept;
};

class LegacyFaultTest : public DirectoryFileTest,
                        public testing::WithParamInterface<LegacyFault> {};

TEST_P(LegacyFaultTest, IsReportedAndFailsTheLoad) {
    WriteFile(AgentsFile(), GetParam().file());
    auto store = Started();
    EXPECT_EQ(Events(), std::vector<uint32_t>{GetParam().event});
    EXPECT_EQ(AgentCount(*store), GetParam().recordsKept);
}

// The good legacy file with one change.
std::function<std::string()> Changed(std::function<void(Entries&)> change) {
    // Each call rebuilds the good legacy file and applies the change, so cases never share edited
    // entries.
    return [change] {
        Entries entries = LegacyAgents();
        change(entries);
        return LegacyContainer(entries);
    };
}

// Replaces only the records and keeps the good version, basic information and field descriptions.
std::function<std::string()> WithRecords(std::string records) {
    return Changed([records](Entries& e) { EntryOf(e, "DATA_CONTENT") = records; });
}

std::string SecondNameUnterminated() {
    std::string records = LegacyAgent(1, u"PC-1") + LegacyAgent(2, u"PC-2");
    // The offset skips record 1, then in record 2 the 4-byte id, the note's 14 bytes, the 4-byte
    // name length and the 8 bytes of "PC-2". That lands on the first byte of the zero character
    // that should close the name.
    const size_t at = LegacyAgent(1, u"PC-1").size() + 4 + TextValue(u"note").size() + 4 + 8;
    records.at(at) = 'X';  // the zero character after "PC-2"
    return records;
}

// The record is id 1, then a text length of 0x7FFFFFFF units, followed by only five bytes. The
// case expects the record refused with nothing kept.
std::string HugeTextLength() {
    std::string record;
    Put<uint32_t>(record, 1);
    Put<uint32_t>(record, 0x7FFFFFFF);
    return record + "short";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LegacyFaultTest,
    testing::Values(
        LegacyFault{"ContainerLayout2", [] { return LegacyContainer(LegacyAgents(), 13398, 2); },
                    1401, 0},
        LegacyFault{"ContainerUndecipherable",
                    [] {
                        // Legacy word order with 48 filler bytes as cipher text that does not
                        // decipher.
                        return Bytes({13398, 1}, 48);
                    },
                    1401, 0},
        LegacyFault{"EntryTableOverrun",
                    [] {
                        // The 7 matches the length of the name "VERSION" that follows, and the
                        // stated size of 1000 runs far past the bytes that come after it.
                        std::string table = Bytes({1, 7}) + "VERSION" + Bytes({1000});
                        // Legacy word order, then the table enciphered, so the container itself
                        // deciphers and only its table is wrong.
                        return Bytes({13398, 1}) + EncipherIndependently(table);
                    },
                    1401, 0},
        LegacyFault{"NoVersion", Changed([](Entries& e) { e.erase(e.begin()); }), 1404, 0},
        LegacyFault{"VersionOddLength",
                    Changed([](Entries& e) { EntryOf(e, "VERSION") = Utf16(u"1", true) + "x"; }),
                    1402, 0},
        LegacyFault{"VersionUnterminated",
                    Changed([](Entries& e) { EntryOf(e, "VERSION") = Utf16(u"1;", false); }), 1402,
                    0},
        LegacyFault{"VersionTwo",
                    Changed([](Entries& e) { EntryOf(e, "VERSION") = Utf16(u"2;11", true); }), 1403,
                    0},
        LegacyFault{"BasicInfoShort",
                    Changed([](Entries& e) { EntryOf(e, "BASIC_INFO").pop_back(); }), 1405, 0},
        LegacyFault{"BasicInfoTwice", Changed([](Entries& e) { e.push_back(e[1]); }), 1405, 0},
        LegacyFault{"OtherInstallation", Changed([](Entries& e) {
                        // A different installation identity with the computers' type. The case
                        // expects 1406.
                        EntryOf(e, "BASIC_INFO") = BasicInfo(GuidOf(9), 1, GuidOf(0xC3), 0);
                    }),
                    1406, 0},
        LegacyFault{"GroupsDataType", Changed([](Entries& e) {
                        // The groups' data type in a computers file. The case expects 1407.
                        EntryOf(e, "BASIC_INFO") = BasicInfo(kIdentity, 2, GuidOf(0xC3), 0);
                    }),
                    1407, 0},
        LegacyFault{"NoFieldInfo", Changed([](Entries& e) { e.erase(e.begin() + 2); }), 1404, 0},
        LegacyFault{"DataContentTwice", Changed([](Entries& e) { e.push_back(e[3]); }), 1405, 0},
        LegacyFault{"TextTerminatorMissing", WithRecords(SecondNameUnterminated()), 1408, 1},
        LegacyFault{"RecordRunsPastTheEnd",
                    WithRecords(LegacyAgent(1, u"PC-1") + LegacyAgent(2, u"PC-2").substr(0, 30)),
                    1408, 1},
        LegacyFault{"HugeTextLength", Changed([](Entries& e) {
                        // Only the id and the name are described, so the single record's huge name
                        // length is the one fault.
                        EntryOf(e, "FIELD_INFO") = FieldInfo({{u"AGT_ID", 4}, {u"AGT_NAME", 0}});
                        EntryOf(e, "DATA_CONTENT") = HugeTextLength();
                    }),
                    1408, 0},
        LegacyFault{"KnownFieldOfTheWrongSize", Changed([](Entries& e) {
                        // AGT_ID described as 2 bytes, while the other cases here give it 4.
                        EntryOf(e, "FIELD_INFO") = FieldInfo({{u"AGT_ID", 2}});
                        // Two bytes of data, exactly what the 2-byte description asks for. The
                        // case expects 1408.
                        EntryOf(e, "DATA_CONTENT") = std::string("\x01\x00", 2);
                    }),
                    1408, 0},
        LegacyFault{"NoFieldsButData", Changed([](Entries& e) { EntryOf(e, "FIELD_INFO") = ""; }),
                    1408, 0},
        LegacyFault{"DuplicateId",
                    WithRecords(LegacyAgent(1, u"a") + LegacyAgent(2, u"b") + LegacyAgent(1, u"c")),
                    1408, 2}),
    [](const testing::TestParamInfo<LegacyFault>& test) { return test.param.name; });

}  // namespace
