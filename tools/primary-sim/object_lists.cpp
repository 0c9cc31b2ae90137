/*
 * Builds, loads and serializes the simulator's group and computer lists. GenerateLists numbers
 * names and addresses by a generation. LoadListsCsv instead splits each CSV line with SplitFields
 * and turns it into a record through AddRecord, ParseU32 and ParseIp. Utf8ToUtf16 converts every
 * name on the way in. AppendRecords writes a slice of either list into a page body as
 * little-endian numbers and zero-terminated UTF-16LE text, using PutU32 and PutText.
 */
#include "tools/primary-sim/object_lists.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

namespace primary_sim {
namespace {

// Least significant byte first: 0x0A010001 is written as 01 00 01 0A.
void PutU32(comm::Bytes* body, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        body->push_back(static_cast<uint8_t>(value >> shift));
}

// Each UTF-16 unit is written low byte first. The text ends with a two-byte zero that the length
// fields in AppendRecords do not count.
void PutText(comm::Bytes* body, const std::u16string& text) {
    for (char16_t c : text) {
        body->push_back(static_cast<uint8_t>(c & 0xFF));
        body->push_back(static_cast<uint8_t>(c >> 8));
    }
    body->push_back(0);
    body->push_back(0);
}

// For example, prefix "pc-", generation 1 and index 3 give "pc-1-3".
std::u16string Numbered(const char* prefix, uint32_t generation, uint32_t index) {
    return Utf8ToUtf16(std::string(prefix) + std::to_string(generation) + "-" +
                       std::to_string(index));
}

// The whole text must be the number, so "12x" or an empty field fails.
bool ParseU32(const std::string& text, uint32_t* value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && end == text.data() + text.size();
}

bool ParseIp(const std::string& text, uint32_t* ip) {
    in_addr address{};
    // An empty field means no address and yields 0.
    if (text.empty()) {
        *ip = 0;
        return true;
    }
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    *ip = ntohl(address.s_addr);
    return true;
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    std::string field;
    // getline drops a final empty field. "group,1,0,top,," yields five fields here, and the next
    // line adds the sixth.
    while (std::getline(stream, field, ','))
        fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// Empty on success, else what is wrong with the line.
std::string AddRecord(const std::string& line, ObjectLists* lists) {
    std::vector<std::string> f = SplitFields(line);
    // Groups use only the first four fields but still need all six, so their alias and ip stay as
    // empty trailing fields.
    if (f.size() != 6) return "expected 6 fields";
    uint32_t id = 0;
    uint32_t owner = 0;
    if (!ParseU32(f[1], &id) || !ParseU32(f[2], &owner))
        return "id and parent/group must be numbers";
    if (f[0] == "group") {
        lists->groups.push_back({id, owner, Utf8ToUtf16(f[3])});
        return {};
    }
    if (f[0] != "computer") return "kind must be group or computer";
    uint32_t ip = 0;
    if (!ParseIp(f[5], &ip)) return "ip must be a dotted IPv4 address";
    lists->computers.push_back({id, owner, Utf8ToUtf16(f[3]), Utf8ToUtf16(f[4]), ip});
    return {};
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string wide;
    for (size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // extra is the number of continuation bytes the lead byte announces, and 0x3F >> extra
        // keeps the lead's payload bits. For "é", C3 A9, point starts at 0x03 and becomes 0x03 <<
        // 6 | 0x29 = 0xE9.
        int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        uint32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
        if (lead >= 0x80 && lead < 0xC0) point = 0xFFFD;  // a stray continuation byte
        // Reading stops at the announced length, at the end of the text or at the first byte that
        // is not a continuation; that byte then starts the next character.
        size_t end = std::min(text.size(), i + 1 + extra);
        for (++i; i < end && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++i)
            point = point << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
        if (point < 0x10000) {
            wide.push_back(static_cast<char16_t>(point));
            continue;
        }
        // A point above 0xFFFF becomes a surrogate pair: 0x1F600 becomes 0xD83D followed by
        // 0xDE00.
        point -= 0x10000;
        wide.push_back(static_cast<char16_t>(0xD800 | point >> 10));
        wide.push_back(static_cast<char16_t>(0xDC00 | (point & 0x3FF)));
    }
    return wide;
}

size_t ObjectLists::Count(uint32_t kind) const {
    return kind == kKindGroups ? groups.size() : computers.size();
}

ObjectLists GenerateLists(uint32_t computers, uint32_t groups, uint32_t generation) {
    ObjectLists lists;
    // Forcing one group keeps c % groups below from dividing by zero.
    if (groups == 0 && computers > 0) groups = 1;
    for (uint32_t g = 0; g < groups; ++g)
        lists.groups.push_back({g + 1, g == 0 ? 0u : 1u, Numbered("group-", generation, g + 1)});
    for (uint32_t c = 0; c < computers; ++c) {
        // Addresses are 10.generation.x.y, with the low 16 bits taken from the computer's number:
        // generation 1 and c = 0 give 10.1.0.1. With 5 groups, c = 7 lands in group 3.
        uint32_t ip = 0x0A000000u | ((generation & 0xFF) << 16) | ((c + 1) & 0xFFFF);
        lists.computers.push_back({1000 + c, c % groups + 1, Numbered("pc-", generation, c + 1),
                                   Numbered("alias-", generation, c + 1), ip});
    }
    return lists;
}

bool LoadListsCsv(const std::string& path, ObjectLists* lists, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be opened";
        return false;
    }
    // Records collect in a local copy, so *lists is left untouched when any line fails.
    ObjectLists loaded;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A trailing carriage return is dropped so that files with CRLF line endings parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string problem = AddRecord(line, &loaded);
        if (!problem.empty()) {
            *error = path + ":" + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    *lists = std::move(loaded);
    return true;
}

void AppendRecords(const ObjectLists& lists, uint32_t kind, size_t first, size_t count,
                   comm::Bytes* body) {
    for (size_t i = first; i < first + count; ++i) {
        // Positions count from 1: the record at index 0 goes out as position 1.
        PutU32(body, static_cast<uint32_t>(i + 1));
        if (kind == kKindGroups) {
            const Group& g = lists.groups[i];
            // Name lengths are counted in UTF-16 units, without the terminator.
            for (uint32_t v : {g.id, g.parent, static_cast<uint32_t>(g.name.size())})
                PutU32(body, v);
            PutText(body, g.name);
            continue;
        }
        const Computer& c = lists.computers[i];
        for (uint32_t v : {c.id, c.group, static_cast<uint32_t>(c.name.size()),
                           static_cast<uint32_t>(c.alias.size()), c.ip})
            PutU32(body, v);
        PutText(body, c.name);
        PutText(body, c.alias);
    }
}

Guid RandomGuid() {
    std::random_device source;
    Guid guid{};
    for (uint8_t& b : guid)
        b = static_cast<uint8_t>(source());
    return guid;
}

// Any kind other than kKindGroups is named "computers".
const char* KindName(uint32_t kind) { return kind == kKindGroups ? "groups" : "computers"; }

}  // namespace primary_sim
