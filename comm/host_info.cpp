#include "comm/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>

#include "platform/text.h"

namespace comm {

namespace {

// One parser for narrow and wide text, so that addresses typed in the console, stored in the
// configuration and carried in messages are accepted or refused alike.
template <typename Char>
uint32_t ParseDottedQuad(std::basic_string_view<Char> text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == Char(' ') || text[i] == Char('\t')))
        ++i;

    uint32_t address = 0;
    uint32_t value = 0;
    int digits = 0;
    int dots = 0;
    for (; i < text.size(); ++i) {
        const Char c = text[i];
        if (c >= Char('0') && c <= Char('9')) {
            if (digits == 1 && value == 0) return 0;  // "01": a leading zero before another digit
            value = value * 10 + static_cast<uint32_t>(c - Char('0'));
            if (value > 255) return 0;  // checked per digit, so the value never overflows
            ++digits;
        } else if (c == Char('.')) {
            if (digits == 0 || dots == 3) return 0;  // empty number or a fifth part
            address = address << 8 | value;
            value = 0;
            digits = 0;
            ++dots;
        } else {
            return 0;
        }
    }
    if (digits == 0 || dots != 3) return 0;
    return address << 8 | value;
}

bool IsFullOrEmpty(uint32_t value) { return value == 0 || value == 0xFFFFFFFF; }

uint32_t HostOrder(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return 0;
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// getifaddrs names an address carrying a label "eth0:1"; the interface itself is "eth0".
std::string InterfaceName(const char* label) {
    const std::string_view name(label);
    return std::string(name.substr(0, name.find(':')));
}

// Bridges of bridges, VLANs on bonds and the like are a few levels deep; a loop is never followed
// further than this.
constexpr int kMaxStackDepth = 8;
constexpr std::string_view kLowerPrefix = "lower_";

// Interface names come from the kernel and never contain a slash, so they are safe in a path.
bool IsBackedByHardware(const std::string& netRoot, const std::string& name, int depth) {
    const std::filesystem::path folder = std::filesystem::path(netRoot) / name;
    std::error_code ignored;
    if (std::filesystem::exists(folder / "device", ignored)) return true;
    if (depth >= kMaxStackDepth) return false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName.starts_with(kLowerPrefix) &&
            IsBackedByHardware(netRoot, entryName.substr(kLowerPrefix.size()), depth + 1)) {
            return true;
        }
    }
    return false;
}

// False when the interface list cannot be read at all.
bool ReadInterfaceAddresses(std::vector<InterfaceAddress>* entries) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
        InterfaceAddress entry = DescribeInterface(kSystemNetRoot, InterfaceName(item->ifa_name));
        entry.address = HostOrder(item->ifa_addr);
        entry.mask = HostOrder(item->ifa_netmask);
        entries->push_back(entry);
    }
    ::freeifaddrs(list);
    return true;
}

}  // namespace

InterfaceAddress DescribeInterface(const std::string& netRoot, const std::string& name) {
    InterfaceAddress entry;
    std::ifstream typeFile(std::filesystem::path(netRoot) / name / "type");
    if (!(typeFile >> entry.hardwareType)) entry.hardwareType = -1;
    entry.backedByHardware = IsBackedByHardware(netRoot, name, 0);
    return entry;
}

uint32_t IpTextToAddress(std::string_view text) { return ParseDottedQuad(text); }

uint32_t IpTextToAddress(std::u16string_view text) { return ParseDottedQuad(text); }

std::string IpAddressToText(uint32_t address) {
    return platform::Format("%u.%u.%u.%u", address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF,
                            address & 0xFF);
}

std::vector<uint32_t> SelectLocalIPv4(const std::vector<InterfaceAddress>& entries, int maximum) {
    std::vector<uint32_t> addresses;
    for (const InterfaceAddress& entry : entries) {
        if (static_cast<int>(addresses.size()) >= maximum) break;
        if (entry.hardwareType != ARPHRD_ETHER || !entry.backedByHardware) continue;
        if (IsFullOrEmpty(entry.address) || IsFullOrEmpty(entry.mask)) continue;
        addresses.push_back(entry.address);
    }
    return addresses;
}

std::vector<uint32_t> ResolveHostIPv4(const std::string& host, int maximum) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one result per address rather than one per socket type
    addrinfo* results = nullptr;
    std::vector<uint32_t> addresses;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0)
        return addresses;
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (static_cast<int>(addresses.size()) >= maximum) break;
        addresses.push_back(HostOrder(r->ai_addr));
    }
    ::freeaddrinfo(results);
    return addresses;
}

std::vector<uint32_t> LocalIPv4Addresses(int maximum) {
    std::vector<InterfaceAddress> entries;
    if (ReadInterfaceAddresses(&entries)) return SelectLocalIPv4(entries, maximum);
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return ResolveHostIPv4(name, maximum);
}

int LocalIPv4Addresses(uint32_t* out, int maximum) {
    if (out == nullptr || maximum <= 0) return 0;
    const std::vector<uint32_t> addresses = LocalIPv4Addresses(maximum);
    std::copy(addresses.begin(), addresses.end(), out);
    return static_cast<int>(addresses.size());
}

}  // namespace comm
