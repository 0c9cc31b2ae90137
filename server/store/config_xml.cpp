#include "server/store/config_xml.h"

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "comm/host_info.h"
#include "platform/text.h"
#include "server/host/event_log.h"

namespace config_xml {

namespace {

constexpr char kRoot[] = "CONFIG";
constexpr char kIdentifyRoot[] = "IDENTIFY";
constexpr char kVersion[] = "1";
constexpr char kItem[] = "ITEM";

// ---- Building ----

class Utf16Collector : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override {
        bytes_.append(static_cast<const char*>(data), size);
    }
    std::u16string Text() const {
        std::u16string text(bytes_.size() / sizeof(char16_t), u'\0');
        std::memcpy(text.data(), bytes_.data(), text.size() * sizeof(char16_t));
        return text;
    }

private:
    std::string bytes_;
};

std::u16string Serialize(const pugi::xml_document& document) {
    Utf16Collector collector;
    document.save(collector, "\t", pugi::format_default, pugi::encoding_utf16);
    return collector.Text();
}

std::string HexText(const uint8_t* bytes, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

template <size_t N>
std::string HexText(const std::array<uint8_t, N>& bytes) {
    return HexText(bytes.data(), bytes.size());
}

pugi::xml_node AddText(pugi::xml_node parent, const char* name, const std::string& text) {
    pugi::xml_node node = parent.append_child(name);
    node.text().set(text.c_str());
    return node;
}

// Addresses are written as signed numbers, so 128.0.0.0 and above come out negative.
pugi::xml_node AddNumber(pugi::xml_node parent, const char* name, uint32_t value) {
    pugi::xml_node node = parent.append_child(name);
    node.text().set(static_cast<int>(static_cast<int32_t>(value)));
    return node;
}

pugi::xml_node AddVersionedRoot(pugi::xml_document& document, const char* rootName) {
    pugi::xml_node root = document.append_child(rootName);
    AddText(root, "VER", kVersion);
    return root;
}

std::u16string BuildIdentify(const Guid& id) {
    pugi::xml_document document;
    AddText(AddVersionedRoot(document, kIdentifyRoot), "GUID", HexText(id));
    return Serialize(document);
}

void AddAnnouncedAddresses(pugi::xml_node root, const std::vector<ADDRESS_EX>& addresses) {
    pugi::xml_node numbers = root.append_child("IP_ADDR");
    for (const ADDRESS_EX& address : addresses) {
        if (address.ip != 0) AddNumber(numbers, kItem, address.ip);
    }
    pugi::xml_node names = root.append_child("DOMAIN_ADDR");
    for (const ADDRESS_EX& address : addresses) {
        const std::u16string name = AddressName(address);
        if (address.ip == 0 && !name.empty()) {
            AddText(names, kItem, platform::Utf16ToUtf8(name));
        }
    }
}

void AddNotifyRanges(pugi::xml_node root, const std::vector<IPADDRRANGE>& ranges) {
    pugi::xml_node list = root.append_child("NOTIFY_ADDR");
    for (const IPADDRRANGE& range : ranges) {
        if (range.first == 0 || range.last == 0 || range.first > range.last) continue;
        pugi::xml_node item = list.append_child(kItem);
        AddNumber(item, "BEGIN", range.first);
        AddNumber(item, "END", range.last);
    }
}

std::u16string BuildCfg(const ConnectionSettings& settings) {
    pugi::xml_document document;
    pugi::xml_node root = AddVersionedRoot(document, kRoot);
    AddText(root, "LOGIN_PWD", HexText(settings.loginPassword));
    AddText(root, "SERVER_ADDR", platform::Utf16ToUtf8(settings.serverAddress));
    AddText(root, "AUTH_PWD", HexText(settings.connectionPassword));
    AddAnnouncedAddresses(root, settings.announcedAddresses);
    AddText(root, "UDP_NOTIFY", settings.udpNotify ? "1" : "0");
    AddNotifyRanges(root, settings.notifyRanges);
    return Serialize(document);
}

std::u16string BuildStatus(const SyncInfo& sync) {
    pugi::xml_document document;
    pugi::xml_node info = AddVersionedRoot(document, kRoot).append_child("SYNC_INFO");
    AddNumber(info, "TIME", static_cast<uint32_t>(sync.time));
    AddNumber(info, "STATE", static_cast<uint32_t>(sync.state));
    AddText(info, "TZI", HexText(sync.timeZone));
    return Serialize(document);
}

// ---- Reading ----

std::string_view Text(pugi::xml_node node) { return node.child_value(); }

bool IsVersionOne(pugi::xml_node version) {
    if (!version) return false;
    std::string_view text = Text(version);
    text = text.substr(0, text.find_first_of(" \t"));
    return text.find('1') != std::string_view::npos;
}

// The root with a valid VER child, or a null node after event-log message 1104. Text that is not
// XML at all has no root either.
pugi::xml_node VersionedRoot(pugi::xml_document& document, std::u16string_view text,
                             const char* rootName) {
    const pugi::xml_parse_result parsed = document.load_buffer(
        text.data(), text.size() * sizeof(char16_t), pugi::parse_default, pugi::encoding_utf16);
    pugi::xml_node root = parsed ? document.child(rootName) : pugi::xml_node();
    if (!root || !IsVersionOne(root.child("VER"))) {
        LogEvent(kEventError, 1104);
        return {};
    }
    return root;
}

template <size_t N>
bool ReadHex(pugi::xml_node node, std::array<uint8_t, N>& bytes) {
    return node && ParseHex(Text(node), bytes.data(), bytes.size());
}

bool ParseIdentify(std::u16string_view text, Guid& id) {
    pugi::xml_document document;
    const pugi::xml_node root = VersionedRoot(document, text, kIdentifyRoot);
    Guid parsed{};
    if (!root || !ReadHex(root.child("GUID"), parsed) || parsed == Guid{}) return false;
    id = parsed;
    return true;
}

std::u16string ServerAddress(pugi::xml_node root) {
    if (const pugi::xml_node address = root.child("SERVER_ADDR")) {
        return platform::Utf8ToUtf16(Text(address));
    }
    const uint32_t ip = ParseWrappedNumber(Text(root.child("SERVER_IP")));
    return ip != 0 ? platform::Utf8ToUtf16(comm::IpAddressToText(ip)) : std::u16string();
}

bool ReadAnnouncedNumbers(pugi::xml_node list, std::vector<ADDRESS_EX>& addresses) {
    if (!list) return false;
    for (const pugi::xml_node item : list.children(kItem)) {
        ADDRESS_EX address;
        address.ip = ParseWrappedNumber(Text(item));
        if (address.ip == 0) return false;
        addresses.push_back(address);
    }
    return true;
}

bool ReadAnnouncedNames(pugi::xml_node list, std::vector<ADDRESS_EX>& addresses) {
    if (!list) return false;
    for (const pugi::xml_node item : list.children(kItem)) {
        if (Text(item).empty()) return false;
        ADDRESS_EX address;
        SetAddressName(address, platform::Utf8ToUtf16(Text(item)));
        addresses.push_back(address);
    }
    return true;
}

bool ReadNotifyFlag(pugi::xml_node node, bool& enabled) {
    if (!node) return false;
    const uint32_t value = ParseWrappedNumber(Text(node));
    if (value > 1) return false;
    enabled = value == 1;
    return true;
}

bool ReadNotifyRanges(pugi::xml_node list, std::vector<IPADDRRANGE>& ranges) {
    if (!list) return false;
    for (const pugi::xml_node item : list.children(kItem)) {
        const pugi::xml_node begin = item.child("BEGIN");
        const pugi::xml_node end = item.child("END");
        if (!begin || !end) return false;
        const IPADDRRANGE range{ParseWrappedNumber(Text(begin)), ParseWrappedNumber(Text(end))};
        if (range.first == 0 || range.last == 0 || range.first > range.last) return false;
        ranges.push_back(range);
    }
    return true;
}

bool ParseCfg(std::u16string_view text, ConnectionSettings& settings) {
    pugi::xml_document document;
    const pugi::xml_node root = VersionedRoot(document, text, kRoot);
    if (!root) return false;
    ConnectionSettings parsed;
    if (!ReadHex(root.child("LOGIN_PWD"), parsed.loginPassword)) return false;
    parsed.serverAddress = ServerAddress(root);
    // Numbers first, then names: the order the announced addresses come back in.
    if (!ReadHex(root.child("AUTH_PWD"), parsed.connectionPassword) ||
        !ReadAnnouncedNumbers(root.child("IP_ADDR"), parsed.announcedAddresses) ||
        !ReadAnnouncedNames(root.child("DOMAIN_ADDR"), parsed.announcedAddresses) ||
        !ReadNotifyFlag(root.child("UDP_NOTIFY"), parsed.udpNotify) ||
        !ReadNotifyRanges(root.child("NOTIFY_ADDR"), parsed.notifyRanges)) {
        return false;
    }
    settings = std::move(parsed);
    return true;
}

bool ParseStatus(std::u16string_view text, SyncInfo& sync) {
    pugi::xml_document document;
    const pugi::xml_node root = VersionedRoot(document, text, kRoot);
    const pugi::xml_node info = root.child("SYNC_INFO");
    const pugi::xml_node time = info.child("TIME");
    const pugi::xml_node state = info.child("STATE");
    SyncInfo parsed;
    if (!time || !state || !ReadHex(info.child("TZI"), parsed.timeZone)) return false;
    parsed.time = static_cast<int32_t>(ParseWrappedNumber(Text(time)));
    parsed.state = static_cast<int32_t>(ParseWrappedNumber(Text(state)));
    sync = parsed;
    return true;
}

int Rejected(int location) {
    LogEvent(kEventError, 1103, location, 0, 0);
    return location;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

ConfigDocuments BuildDocuments(const StoredValues& values) {
    return {BuildIdentify(values.installationId), BuildCfg(values.settings),
            BuildStatus(values.sync)};
}

int ParseDocuments(const ConfigDocuments& documents, StoredValues& values) {
    if (!ParseIdentify(documents.identify, values.installationId)) {
        return Rejected(kIdentifyRejected);
    }
    if (!ParseCfg(documents.cfg, values.settings)) return Rejected(kCfgRejected);
    if (!ParseStatus(documents.status, values.sync)) return Rejected(kStatusRejected);
    return 0;
}

uint32_t ParseWrappedNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return negative ? 0u - value : value;
}

bool ParseHex(std::string_view text, uint8_t* bytes, size_t size) {
    if (text.size() != 2 * size) return false;
    for (size_t i = 0; i < size; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace config_xml
