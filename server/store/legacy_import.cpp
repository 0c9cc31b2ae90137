/*
 * Reads a legacy directory file into transfer records. It opens the container with the directory
 * file's magic and key, requires VERSION to list version 1, checks BASIC_INFO against this
 * installation and kind, and then decodes DATA_CONTENT record by record, following the field
 * descriptors in FIELD_INFO. Structural faults are logged and return kDamaged; a file from another
 * installation or of the other kind returns kForeign. The list's GUID and sync time are copied
 * into the caller's content only when every record decodes.
 */
#include "server/store/legacy_import.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/text.h"
#include "server/host/event_log.h"
#include "server/store/directory_file.h"
#include "server/store/legacy_container.h"

namespace {

// Event-log locations of the legacy import.
enum Location : int {
    kLocContainer = 301,
    kLocVersionEntry = 302,
    kLocVersionText = 303,
    kLocBasicInfo = 304,
    kLocDataType = 305,
    kLocFieldInfo = 306,
    kLocDataContent = 307,
    kLocFieldTable = 308,
    kLocRecord = 309,
    kLocDuplicateId = 310,
};

// BASIC_INFO holds the 16-byte identity at offset 0, the data type as a u32 at 16, the list GUID
// at 20 and the sync time as a double at 40.
constexpr size_t kBasicInfoSize = 48;
// Each descriptor holds a name of 256 UTF-16 characters, which is 512 bytes, and the field size as
// a u32 at offset 516.
constexpr size_t kFieldDescriptorSize = 520;
constexpr size_t kFieldNameChars = 256;
constexpr size_t kFieldSizeOffset = 516;

// A field the import knows: size 0 is a text field. slot says where the value goes.
struct KnownField {
    // Fields that are known but absent from a file keep their defaults in the record.
    const char* name;
    uint32_t size;
    // slot selects the case in Assign for the item's kind.
    int slot;
};

constexpr KnownField kAgentFields[] = {{"AGT_ID", 4, 0},   {"AGT_PID", 4, 1},
                                       {"AGT_NAME", 0, 2}, {"AGT_ALIAS", 0, 3},
                                       {"AGT_IP", 4, 4},   {"AGT_LAST_LOGIN", 8, 5}};
constexpr KnownField kGroupFields[] = {
    {"AGT_GRP_ID", 4, 0}, {"AGT_GRP_PID", 4, 1}, {"AGT_GRP_NAME", 0, 2}};

struct FieldDescriptor {
    // The size as the file declares it; 0 means a text field.
    uint32_t size;
    const KnownField* known;  // null for a field the import skips
};

uint32_t U32(std::string_view bytes, size_t offset = 0) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// Numbers arrive with their known size; texts as their UTF-16LE characters.
void Assign(AGENT_ITEM* item, int slot, std::string_view value) {
    // DecodeRecord calls this only when the value's size equals the known field's size, so the 4-
    // and 8-byte reads stay inside value.
    switch (slot) {
        case 0:
            item->id = U32(value);
            break;
        case 1:
            item->groupId = U32(value);
            break;
        case 2:
            item->name = platform::FromUtf16Le(value);
            break;
        case 3:
            item->alias = platform::FromUtf16Le(value);
            break;
        case 4:
            item->ip = U32(value);
            break;
        default:
            std::memcpy(&item->lastLogin, value.data(), sizeof(item->lastLogin));
    }
}

void Assign(AGROUP_ITEM* item, int slot, std::string_view value) {
    switch (slot) {
        case 0:
            item->id = U32(value);
            break;
        case 1:
            item->parentId = U32(value);
            break;
        default:
            item->name = platform::FromUtf16Le(value);
    }
}

template <class Item>
struct ImportTraits;

// Each kind's traits give its data type and the range of fields it knows.
template <>
struct ImportTraits<AGENT_ITEM> {
    static constexpr int kDataType = kDirectoryAgents;
    static constexpr const KnownField* kFieldsBegin = std::begin(kAgentFields);
    static constexpr const KnownField* kFieldsEnd = std::end(kAgentFields);
};

template <>
struct ImportTraits<AGROUP_ITEM> {
    static constexpr int kDataType = kDirectoryGroups;
    static constexpr const KnownField* kFieldsBegin = std::begin(kGroupFields);
    static constexpr const KnownField* kFieldsEnd = std::end(kGroupFields);
};

// Logs the message, data type and location, and reports the content as damaged.
ContentOutcome Fail(int messageId, int dataType, int location) {
    LogEvent(kEventError, messageId, dataType, location);
    return ContentOutcome::kDamaged;
}

// The one entry of a name: 1404 when it is missing, 1405 when the name repeats.
bool TakeSingleEntry(const CLegacyContainer& container, const char* name, int dataType,
                     int location, std::string_view* data) {
    // Unlike VERSION, these entries must be unique.
    const size_t count = container.Find(name, data);
    if (count == 0) LogEvent(kEventError, 1404, dataType, location, 0, 0);
    if (count > 1) LogEvent(kEventError, 1405, dataType, location);
    return count == 1;
}

// The text must name version 1 among its semicolon-separated values.
ContentOutcome CheckVersion(const CLegacyContainer& container, int dataType) {
    std::string_view data;
    // A repeated VERSION entry is accepted, and its first copy is used.
    if (container.Find("VERSION", &data) == 0) {
        LogEvent(kEventError, 1404, dataType, kLocVersionEntry, 0, 0);
        return ContentOutcome::kDamaged;
    }
    // The length must be even and at least 4 bytes: at least one character plus a zero terminator.
    if (data.size() < 3 || data.size() % 2 != 0 || data[data.size() - 1] != 0 ||
        data[data.size() - 2] != 0) {
        return Fail(1402, dataType, kLocVersionText);
    }
    std::string text =
        platform::Utf16ToUtf8(platform::FromUtf16Le(data.substr(0, data.size() - 2)));
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
    // Example: "1; 2" becomes "1;2", then ";1;2;", which contains ";1;". "11" becomes ";11;",
    // which does not.
    if ((";" + text + ";").find(";1;") == std::string::npos) {
        LogEvent(kEventError, 1403, dataType);
        return ContentOutcome::kDamaged;
    }
    return ContentOutcome::kLoaded;
}

template <class Item>
ContentOutcome ReadBasicInfo(const CLegacyContainer& container, const DirectoryGuid& identity,
                             DirectoryContent<Item>* content) {
    constexpr int type = ImportTraits<Item>::kDataType;
    std::string_view info;
    // A missing, repeated or wrongly sized BASIC_INFO entry all take this path.
    if (container.Find("BASIC_INFO", &info) != 1 || info.size() != kBasicInfoSize) {
        return Fail(1405, type, kLocBasicInfo);
    }
    // An identity mismatch means another installation's file, which is intact, so the result is
    // kForeign rather than kDamaged.
    if (std::memcmp(info.data(), identity.data(), identity.size()) != 0) {
        LogEvent(kEventError, 1406, type);
        return ContentOutcome::kForeign;
    }
    if (U32(info, 16) != static_cast<uint32_t>(type)) {
        LogEvent(kEventError, 1407, type, static_cast<int>(U32(info, 16)), kLocDataType);
        return ContentOutcome::kForeign;
    }
    std::memcpy(content->guid.data(), info.data() + 20, content->guid.size());
    std::memcpy(&content->syncTime, info.data() + 40, sizeof(content->syncTime));
    return ContentOutcome::kLoaded;
}

template <class Item>
bool ReadDescriptors(std::string_view table, std::vector<FieldDescriptor>* descriptors) {
    using Traits = ImportTraits<Item>;
    if (table.size() % kFieldDescriptorSize != 0) return false;
    for (size_t offset = 0; offset < table.size(); offset += kFieldDescriptorSize) {
        std::u16string name = platform::FromUtf16Le(table.substr(offset, 2 * kFieldNameChars));
        // The name ends at its first zero character. When there is none, find returns npos and all
        // 256 characters are kept.
        name.resize(std::min(name.size(), name.find(u'\0')));
        const std::string utf8 = platform::Utf16ToUtf8(name);
        const KnownField* known = std::find_if(Traits::kFieldsBegin, Traits::kFieldsEnd,
                                               [&](const KnownField& f) { return utf8 == f.name; });
        // Unknown fields stay in the list with a null pointer, so that their bytes are still
        // skipped in every record.
        descriptors->push_back(
            {U32(table, offset + kFieldSizeOffset), known == Traits::kFieldsEnd ? nullptr : known});
    }
    return true;
}

// Takes one field's value off the front of *rest: a text is its length, its characters and a zero
// character; anything else is `size` bytes.
bool TakeValue(std::string_view* rest, uint32_t size, std::string_view* value) {
    if (size != 0) {
        if (rest->size() < size) return false;
        *value = rest->substr(0, size);
        rest->remove_prefix(size);
        return true;
    }
    if (rest->size() < sizeof(uint32_t)) return false;
    // The character count is widened to 64 bits, so doubling it cannot overflow. Example: a count
    // of 3 takes 4 + 6 + 2 = 12 bytes.
    const uint64_t characterBytes = 2ull * U32(*rest);
    // The subtraction cannot wrap, because at least 4 bytes were checked above.
    if (rest->size() - sizeof(uint32_t) < characterBytes + 2) return false;
    *value = rest->substr(sizeof(uint32_t), characterBytes);
    const std::string_view terminator = rest->substr(sizeof(uint32_t) + characterBytes, 2);
    if (terminator[0] != 0 || terminator[1] != 0) return false;
    rest->remove_prefix(sizeof(uint32_t) + characterBytes + 2);
    return true;
}

template <class Item>
bool DecodeRecord(std::string_view* rest, const std::vector<FieldDescriptor>& descriptors,
                  Item* item) {
    for (const FieldDescriptor& descriptor : descriptors) {
        std::string_view value;
        if (!TakeValue(rest, descriptor.size, &value)) return false;
        if (descriptor.known == nullptr) continue;
        // A known field with a different size fails the record, so a file cannot make Assign read
        // a text as a number.
        if (descriptor.known->size != descriptor.size) return false;
        Assign(item, descriptor.known->slot, value);
    }
    return true;
}

template <class Item>
ContentOutcome DecodeRecords(std::string_view data, const std::vector<FieldDescriptor>& descriptors,
                             DirectoryContent<Item>* content) {
    constexpr int type = ImportTraits<Item>::kDataType;
    // Without fields a record would take no bytes and the data would never end.
    if (descriptors.empty() && !data.empty()) return Fail(1408, type, kLocFieldTable);
    std::unordered_set<uint32_t> ids;
    while (!data.empty()) {
        Item item;
        if (!DecodeRecord(&data, descriptors, &item)) return Fail(1408, type, kLocRecord);
        // Records decoded before a duplicate id remain in content->items.
        if (!ids.insert(item.id).second) return Fail(1408, type, kLocDuplicateId);
        content->items.push_back(std::move(item));
    }
    return ContentOutcome::kLoaded;
}

template <class Item>
ContentOutcome Import(std::string_view file, const DirectoryGuid& identity,
                      DirectoryContent<Item>* content) {
    constexpr int type = ImportTraits<Item>::kDataType;
    // The key and the magic come from directory_file.h.
    const auto& key = DirectoryFileKeyBytes();
    CLegacyContainer container;
    if (!container.Open(file, kDirectoryFileMagic, key.data(), key.size())) {
        LogEvent(kEventError, 1401, type, kLocContainer, static_cast<int>(container.Error()),
                 static_cast<int>(container.ErrorDetail()));
        return ContentOutcome::kDamaged;
    }
    ContentOutcome outcome = CheckVersion(container, type);
    if (outcome != ContentOutcome::kLoaded) return outcome;
    // The GUID and sync time go to a separate header, so that the caller's content receives them
    // only after the records decode.
    DirectoryContent<Item> header;
    outcome = ReadBasicInfo(container, identity, &header);
    if (outcome != ContentOutcome::kLoaded) return outcome;
    std::string_view fieldInfo;
    std::string_view dataContent;
    if (!TakeSingleEntry(container, "FIELD_INFO", type, kLocFieldInfo, &fieldInfo) ||
        !TakeSingleEntry(container, "DATA_CONTENT", type, kLocDataContent, &dataContent)) {
        return ContentOutcome::kDamaged;
    }
    std::vector<FieldDescriptor> descriptors;
    // A FIELD_INFO table whose length is not a multiple of 520 bytes is damaged. An empty table
    // gives no descriptors, which is accepted only when DATA_CONTENT is empty too.
    if (!ReadDescriptors<Item>(fieldInfo, &descriptors)) return Fail(1408, type, kLocFieldTable);
    outcome = DecodeRecords(dataContent, descriptors, content);
    if (outcome == ContentOutcome::kLoaded) {
        content->guid = header.guid;
        content->syncTime = header.syncTime;
    }
    return outcome;
}

}  // namespace

ContentOutcome ImportLegacyDirectory(std::string_view file, const DirectoryGuid& identity,
                                     DirectoryContent<AGENT_ITEM>* content) {
    // Each overload instantiates Import for its kind, which selects that kind's data type and
    // known fields.
    return Import(file, identity, content);
}

ContentOutcome ImportLegacyDirectory(std::string_view file, const DirectoryGuid& identity,
                                     DirectoryContent<AGROUP_ITEM>* content) {
    return Import(file, identity, content);
}
