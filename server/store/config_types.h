// The values the configuration store keeps: the records that consoles and peers exchange with the
// same layout (an announced address, a notify range) and the groups of settings handed out whole.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Password digests and the installation identifier: 16 bytes each.
using Digest16 = std::array<uint8_t, 16>;
using Guid = std::array<uint8_t, 16>;

inline constexpr size_t kAddressNameChars = 256;  // 255 characters and the terminator
inline constexpr size_t kTimeZoneInfoSize = 172;

// An announced address of this standby server (peers know it as _ADDRESS_EX, 516 bytes): an IPv4
// number, first dotted octet in the most significant byte, or 0 when the entry is a name.
struct ADDRESS_EX {
    uint32_t ip = 0;
    char16_t name[kAddressNameChars] = {};
    friend bool operator==(const ADDRESS_EX&, const ADDRESS_EX&) = default;
};
static_assert(sizeof(ADDRESS_EX) == 516, "announced addresses travel with this layout");

// An IPv4 range that active polling sends to (peers know it as _IPADDRRANGE).
struct IPADDRRANGE {
    uint32_t first = 0;
    uint32_t last = 0;
    friend bool operator==(const IPADDRRANGE&, const IPADDRRANGE&) = default;
};
static_assert(sizeof(IPADDRRANGE) == 8, "notify ranges travel with this layout");

struct ConnectionSettings {
    Digest16 loginPassword{};       // all zeros: no console password set
    std::u16string serverAddress;   // host name or dotted IPv4 of the primary server
    Digest16 connectionPassword{};  // all zeros: not configured
    std::vector<ADDRESS_EX> announcedAddresses;
    bool udpNotify = false;
    std::vector<IPADDRRANGE> notifyRanges;
    friend bool operator==(const ConnectionSettings&, const ConnectionSettings&) = default;
};

// The last time-sync reply of the primary server; the time zone is a Windows
// TIME_ZONE_INFORMATION record kept as its bytes.
struct SyncInfo {
    int32_t time = 0;
    int32_t state = 0;
    std::array<uint8_t, kTimeZoneInfoSize> timeZone{};
    friend bool operator==(const SyncInfo&, const SyncInfo&) = default;
};

// Everything the configuration file holds.
struct StoredValues {
    Guid installationId{};
    ConnectionSettings settings;
    SyncInfo sync;
};

// The texts of the file's three XML documents.
struct ConfigDocuments {
    std::u16string identify;
    std::u16string cfg;
    std::u16string status;
};

// The name of an announced address, up to its terminator (at most 255 characters).
std::u16string AddressName(const ADDRESS_EX& address);
// Stores a name, keeping at most 255 characters and never half of a surrogate pair.
void SetAddressName(ADDRESS_EX& address, std::u16string_view name);
