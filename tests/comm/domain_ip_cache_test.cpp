#include "comm/domain_ip_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Hosts(const comm::DomainIpCache& cache) {
    std::vector<std::string> hosts;
    for (const auto& item : cache.Entries())
        hosts.push_back(item.host);
    return hosts;
}

// Ten names fill the list; h3 is used again, so the eleventh name pushes out h0, the entry
// unused for longest, and not h3 which was added early but used late.
TEST(DomainIpCache, KeepsTheTenMostRecentlyUsedHosts) {
    comm::DomainIpCache cache;
    for (int i = 0; i < 10; ++i)
        cache.Remember("h" + std::to_string(i), "127.0.0." + std::to_string(i + 1));
    EXPECT_EQ(Hosts(cache), (std::vector<std::string>{"h9", "h8", "h7", "h6", "h5", "h4", "h3",
                                                      "h2", "h1", "h0"}));

    EXPECT_EQ(cache.Lookup("H3"), "127.0.0.4");  // names compare case-insensitively
    cache.Remember("h10", "127.0.0.11");
    EXPECT_EQ(Hosts(cache), (std::vector<std::string>{"h10", "h3", "h9", "h8", "h7", "h6", "h5",
                                                      "h4", "h2", "h1"}));
    EXPECT_EQ(cache.Lookup("h0"), "");
}

TEST(DomainIpCache, ANewAddressForAKnownHostReplacesItInPlace) {
    comm::DomainIpCache cache;
    cache.Remember("primary.example", "127.0.0.2");
    cache.Remember("other.example", "127.0.0.9");
    cache.Remember("PRIMARY.example", "127.0.0.3");
    const auto entries = cache.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].host, "other.example");
    EXPECT_EQ(entries[1].host, "primary.example");
    EXPECT_EQ(entries[1].address, "127.0.0.3");
    EXPECT_EQ(cache.Lookup("primary.example"), "127.0.0.3");
}

// A literal address has nothing to remember, and an entry without a name could never be found.
TEST(DomainIpCache, NeverKeepsLiteralsOrEmptyNames) {
    comm::DomainIpCache cache;
    cache.Remember("127.0.0.1", "127.0.0.1");
    cache.Remember("", "127.0.0.1");
    cache.Remember("named.example", "");
    EXPECT_TRUE(cache.Entries().empty());
    EXPECT_EQ(cache.Lookup(""), "");
}

}  // namespace
