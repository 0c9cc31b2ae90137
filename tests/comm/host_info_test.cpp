#include "comm/host_info.h"

#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/text.h"
#include "tests/support/process_runner.h"

namespace {

struct ParseCase {
    const char* text;
    uint32_t expected;
};

// Narrow and wide text must agree: both programs parse addresses typed by people.
TEST(IpTextToAddress, AcceptsOnlyStrictDottedQuads) {
    const ParseCase cases[] = {
        {"192.168.1.10", 0xC0A8010A},
        {" 192.168.1.10", 0xC0A8010A},
        {" \t 192.168.1.10", 0xC0A8010A},
        {"10.0.0.0", 0x0A000000},  // 0 is a valid number
        {"0.0.0.1", 0x00000001},
        {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},  // valid text, but the value doubles as "no address"
        {"192.168.1.10 ", 0},
        {"10.0.0", 0},
        {"10..0.1", 0},
        {"256.1.1.1", 0},
        {"10.01.0.1", 0},
        {"10.0.0.00", 0},
        {".10.0.0.1", 0},
        {"10.0.0.1.", 0},
        {"10.0.0.1.5", 0},
        {"1000.0.0.1", 0},
        {"4294967306.0.0.1", 0},  // would wrap to 10 in a 32-bit accumulator
        {"+10.0.0.1", 0},
        {"10.0.0.-1", 0},
        {"10.0.0.1x", 0},
        {"\xEF\xBC\x91"
         "0.0.0.1",
         0},  // a full-width digit is no digit
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(comm::IpTextToAddress(std::string_view(c.text)), c.expected);
        EXPECT_EQ(comm::IpTextToAddress(platform::Utf8ToUtf16(c.text)), c.expected);
    }
    EXPECT_EQ(comm::IpTextToAddress(std::string_view()), 0u);
    EXPECT_EQ(comm::IpTextToAddress(std::string_view("10.0.0.1\0", 9)), 0u);
}

TEST(IpAddressToText, FormatsHighByteFirstAndRoundTrips) {
    EXPECT_EQ(comm::IpAddressToText(0xC0A8010A), "192.168.1.10");
    EXPECT_EQ(comm::IpAddressToText(0), "0.0.0.0");
    EXPECT_EQ(comm::IpAddressToText(0xFFFFFFFF), "255.255.255.255");
    for (const uint32_t address : {0x0A000001u, 0x7F000001u, 0x01020304u, 0xFF00FF00u}) {
        EXPECT_EQ(comm::IpTextToAddress(comm::IpAddressToText(address)), address);
    }
}

// The machine's own addresses go to the primary server and the agents: only addresses of real
// Ethernet and Wi-Fi adapters that are assigned and routable on their network count.
TEST(LocalIPv4, SelectsAssignedAddressesOfPhysicalEthernetAndWiFiAdapters) {
    const std::vector<comm::InterfaceAddress> entries = {
        {ARPHRD_ETHER, true, 0xC0A8010A, 0xFFFFFF00},      // Wi-Fi adapter, first address
        {ARPHRD_LOOPBACK, false, 0x7F000001, 0xFF000000},  // loopback
        {ARPHRD_ETHER, false, 0xAC110001, 0xFFFF0000},     // bridge or veth: no device behind it
        {ARPHRD_NONE, false, 0x0A080001, 0xFFFFFF00},      // tunnel
        {ARPHRD_IEEE80211, true, 0x0A090001, 0xFFFFFF00},  // raw 802.11 monitor interface
        {-1, true, 0x0A0A0001, 0xFFFFFF00},                // type unreadable
        {ARPHRD_ETHER, true, 0x0A000005, 0xFF000000},      // Wi-Fi adapter, second address
        {ARPHRD_ETHER, true, 0x00000000, 0xFFFFFF00},      // 0.0.0.0: not assigned yet
        {ARPHRD_ETHER, true, 0xFFFFFFFF, 0xFFFFFF00},
        {ARPHRD_ETHER, true, 0xC0A80220, 0xFFFFFFFF},  // mask 255.255.255.255
        {ARPHRD_ETHER, true, 0xC0A80221, 0x00000000},
        {ARPHRD_ETHER, true, 0xC0A80301, 0xFFFFFF00},  // wired adapter, after the Wi-Fi one
    };
    EXPECT_EQ(comm::SelectLocalIPv4(entries, 20),
              (std::vector<uint32_t>{0xC0A8010A, 0x0A000005, 0xC0A80301}));
    EXPECT_EQ(comm::SelectLocalIPv4(entries, 2), (std::vector<uint32_t>{0xC0A8010A, 0x0A000005}));
    EXPECT_TRUE(comm::SelectLocalIPv4(entries, 0).empty());
    EXPECT_TRUE(comm::SelectLocalIPv4(entries, -1).empty());
}

// One interface of a fixture tree shaped like /sys/class/net: its type, whether it has a device
// of its own, and the interfaces below it (a bridge's ports, a bond's slaves, a VLAN's parent).
struct FixtureInterface {
    const char* name;
    int type;
    bool device;
    std::vector<const char*> lowers;
};

void WriteNetTree(const std::string& root, const std::vector<FixtureInterface>& interfaces) {
    namespace fs = std::filesystem;
    for (const FixtureInterface& interface : interfaces) {
        const fs::path folder = fs::path(root) / interface.name;
        fs::create_directories(folder);
        std::ofstream(folder / "type") << interface.type << "\n";
        if (interface.device) fs::create_directory(folder / "device");
        for (const char* lower : interface.lowers)
            fs::create_directory_symlink(fs::path("..") / lower,
                                         folder / ("lower_" + std::string(lower)));
    }
}

// Servers on virtualisation hosts and many others carry their address on a bridge, bond, VLAN or
// team over their adapters; those addresses are reachable and count. Networks that exist only
// inside the machine (container and VM bridges over veth and tap ports) and loopback do not.
TEST(LocalIPv4, CountsInterfacesStackedOnAdaptersAndNotPurelyVirtualOnes) {
    const std::vector<FixtureInterface> tree = {
        {"lo", ARPHRD_LOOPBACK, false, {}},
        {"eth0", ARPHRD_ETHER, true, {}},
        {"eth1", ARPHRD_ETHER, true, {}},
        {"wlan0", ARPHRD_ETHER, true, {}},
        {"br0", ARPHRD_ETHER, false, {"eth0", "vnet0"}},   // host bridge: adapter and a VM's tap
        {"bond0", ARPHRD_ETHER, false, {"eth1", "eth2"}},  // bond of adapters
        {"eth2", ARPHRD_ETHER, true, {}},
        {"bond0.20", ARPHRD_ETHER, false, {"bond0"}},    // VLAN on the bond
        {"br20", ARPHRD_ETHER, false, {"bond0.20"}},     // bridge on the VLAN on the bond
        {"team0", ARPHRD_ETHER, false, {"wlan0"}},       // team of one adapter
        {"vnet0", ARPHRD_ETHER, false, {}},              // a VM's tap
        {"veth1a2b", ARPHRD_ETHER, false, {}},           // a container's link
        {"docker0", ARPHRD_ETHER, false, {"veth1a2b"}},  // container bridge
        {"virbr0", ARPHRD_ETHER, false, {"vnet0"}},      // VM network bridge
        {"cni0", ARPHRD_ETHER, false, {}},               // bridge without ports
        {"loopA", ARPHRD_ETHER, false, {"loopB"}},       // a cycle is not followed for ever
        {"loopB", ARPHRD_ETHER, false, {"loopA"}},
        {"tun0", ARPHRD_NONE, false, {}},
        {"ib0.1", ARPHRD_INFINIBAND, false, {"ib0"}},  // stacked, but not Ethernet
        {"ib0", ARPHRD_INFINIBAND, true, {}},
    };
    testing_support::TempFolder root;
    WriteNetTree(root.Path(), tree);

    const struct {
        const char* name;
        bool counts;
    } cases[] = {
        {"lo", false},      {"eth0", true},      {"wlan0", true},    {"br0", true},
        {"bond0", true},    {"bond0.20", true},  {"br20", true},     {"team0", true},
        {"vnet0", false},   {"veth1a2b", false}, {"docker0", false}, {"virbr0", false},
        {"cni0", false},    {"loopA", false},    {"tun0", false},    {"ib0.1", false},
        {"missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        comm::InterfaceAddress entry = comm::DescribeInterface(root.Path(), c.name);
        entry.address = 0xC0A80A01;
        entry.mask = 0xFFFFFF00;
        EXPECT_EQ(comm::SelectLocalIPv4({entry}, 20).size(), c.counts ? 1u : 0u);
    }
}

// Whatever adapters this machine has, loopback and unassigned addresses never appear, and the
// caller's array is never written past its maximum.
TEST(LocalIPv4, ListsThisMachinesAddressesWithinTheMaximum) {
    uint32_t out[21];
    std::fill(std::begin(out), std::end(out), 0xDEADBEEF);
    const int count = comm::LocalIPv4Addresses(out, 20);
    ASSERT_GE(count, 0);
    ASSERT_LE(count, 20);
    EXPECT_EQ(out[20], 0xDEADBEEF);
    EXPECT_EQ(std::vector<uint32_t>(out, out + count), comm::LocalIPv4Addresses(20));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(comm::IpAddressToText(out[i]));
        EXPECT_NE(out[i], 0u);
        EXPECT_NE(out[i], 0xFFFFFFFF);
        EXPECT_NE(out[i] >> 24, 127u);
    }

    std::fill(std::begin(out), std::end(out), 0xDEADBEEF);
    EXPECT_LE(comm::LocalIPv4Addresses(out, 1), 1);
    EXPECT_EQ(out[1], 0xDEADBEEF);
    out[0] = 0xDEADBEEF;
    EXPECT_EQ(comm::LocalIPv4Addresses(out, 0), 0);
    EXPECT_EQ(out[0], 0xDEADBEEF);
    EXPECT_EQ(comm::LocalIPv4Addresses(nullptr, 20), 0);
}

// The stand-in when the interface list cannot be read: the resolver's answer for a host name.
TEST(LocalIPv4, ResolvesHostNamesToIPv4Addresses) {
    const std::vector<uint32_t> local = comm::ResolveHostIPv4("localhost", 20);
    EXPECT_NE(std::find(local.begin(), local.end(), 0x7F000001u), local.end());
    EXPECT_TRUE(comm::ResolveHostIPv4("localhost", 0).empty());
    EXPECT_TRUE(comm::ResolveHostIPv4("", 20).empty());
}

}  // namespace
