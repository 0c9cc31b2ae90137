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
// Ethernet and Wi-Fi interfaces backed by hardware (see DescribeInterface), in the system's list
// order. Only when the interface list cannot be read at all do the resolver's addresses for the
// host name stand in for it.
int LocalIPv4Addresses(uint32_t* out, int maximum);
std::vector<uint32_t> LocalIPv4Addresses(int maximum);

// One IPv4 address of a network interface, with what decides whether it is one of the machine's
// own: the primary server and the agents must be told addresses they can reach, never those of
// loopback, tunnels, or networks that exist only inside this machine (containers, virtual
// machines).
struct InterfaceAddress {
    int hardwareType = -1;  // ARPHRD_* of the interface (Wi-Fi reports Ethernet); -1: unknown
    bool backedByHardware = false;  // see DescribeInterface
    uint32_t address = 0;           // host order
    uint32_t mask = 0;              // host order
};

// Where the kernel describes the network interfaces.
inline constexpr char kSystemNetRoot[] = "/sys/class/net";

// The interface's hardware type and whether it is backed by hardware: it has a device of its own
// (an Ethernet or Wi-Fi adapter, a virtual machine's NIC), or it is stacked on one that has
// (a bridge with an adapter among its ports, a bond or team of adapters, a VLAN or macvlan on an
// adapter), followed through the kernel's lower_<name> entries a few levels deep. A bridge whose
// ports are all software (veth, tap: container and VM networks) is not, nor is loopback. netRoot
// is kSystemNetRoot, or a fixture tree of the same shape.
InterfaceAddress DescribeInterface(const std::string& netRoot, const std::string& name);

// The addresses that count, in list order, at most `maximum`: Ethernet-type interfaces backed by
// hardware only, and neither address nor mask 0.0.0.0 or 255.255.255.255.
std::vector<uint32_t> SelectLocalIPv4(const std::vector<InterfaceAddress>& entries, int maximum);

// The IPv4 addresses the system resolver gives for a host name, in its order, at most `maximum`.
std::vector<uint32_t> ResolveHostIPv4(const std::string& host, int maximum);

}  // namespace comm
