// Host and network information shared by the server and the console: IPv4 addresses between
// dotted text and host-order numbers (first number in the high byte; 0 doubles as "no address"),
// and the machine's own IPv4 addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace comm {

// Strict dotted-quad parser. Leading blanks are skipped; after them only four decimal numbers of
// at most 255, joined by single dots and without leading zeros, are accepted. Anything else, a
// trailing blank included, yields 0, and so does 0.0.0.0 itself.
uint32_t IpTextToAddress(std::string_view text);
uint32_t IpTextToAddress(std::u16string_view text);

// "a.b.c.d", high byte first.
std::string IpAddressToText(uint32_t address);

// The machine's own IPv4 addresses, host order, at most `maximum` (callers use 20): those of
// physical Ethernet and Wi-Fi adapters in the system's list order. Only when the interface list
// cannot be read at all do the resolver's addresses for the host name stand in for it.
int LocalIPv4Addresses(uint32_t* out, int maximum);
std::vector<uint32_t> LocalIPv4Addresses(int maximum);

// One IPv4 address of a network interface, with what decides whether it is one of the machine's
// own: the primary server and the agents must be told addresses they can reach, never those of
// loopback, bridges, tunnels or container links.
struct InterfaceAddress {
    int hardwareType = -1;  // ARPHRD_* of the interface (Wi-Fi reports Ethernet); -1 when unknown
    bool physical = false;  // backed by a device rather than created in software
    uint32_t address = 0;   // host order
    uint32_t mask = 0;      // host order
};

// The addresses that count, in list order, at most `maximum`: physical Ethernet-type interfaces
// only, and neither address nor mask 0.0.0.0 or 255.255.255.255.
std::vector<uint32_t> SelectLocalIPv4(const std::vector<InterfaceAddress>& entries, int maximum);

// The IPv4 addresses the system resolver gives for a host name, in its order, at most `maximum`.
std::vector<uint32_t> ResolveHostIPv4(const std::string& host, int maximum);

}  // namespace comm
