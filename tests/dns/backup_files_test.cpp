// The text checks and the exact bytes of the backup files.
#include <gtest/gtest.h>

#include "base/text.h"
#include "dns/backup_files.h"

using namespace qt::dns;

// Names up to 256 bytes are accepted, and 257 bytes are refused. The empty name, line breaks, tab,
// NUL and quote or shell-like characters are refused.
TEST(DnsText, SafeNetshNamesAndDottedAddresses) {
    for (const char* ok : {"Ethernet", "Wi-Fi 2", "B\xC3\xBCro (LAN)", "a"}) EXPECT_TRUE(IsSafeNetshName(ok)) << ok;
    EXPECT_TRUE(IsSafeNetshName(std::string(256, 'n')));
    for (std::string bad : {std::string(), std::string(257, 'n'), std::string("a\nb"), std::string("a\rb"),
                            std::string("a\"b"), std::string("a%b"), std::string("a&b"), std::string("a<b"),
                            std::string("a>b"), std::string("a^b"), std::string("a`b"), std::string("a|b"),
                            std::string("a\tb"), std::string("a\0b", 3)})
        EXPECT_FALSE(IsSafeNetshName(bad)) << bad;

    for (const char* ok : {"0.0.0.0", "9.9.9.9", "255.255.255.255", "10.0.85.1", "149.112.112.112"})
        EXPECT_TRUE(qt::IsDottedIpv4(ok)) << ok;
    // Leading zeros ("01", "00"), parts above 255, surrounding whitespace, a prefix length and a
    // wrong part count are all rejected.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.00", "256.1.1.1", "1.2.3.999", "1..3.4",
                            "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4", "1.2.3.4\n", "a.b.c.d", "1.2.3.4/32", "1234.1.1.1"})
        EXPECT_FALSE(qt::IsDottedIpv4(bad)) << bad;
}

TEST(DnsBackupFile, WritesTheV1LayoutAndReadsItBack) {
    std::vector<AdapterDnsBackup> records = {
        {"Ethernet", 12, true, {}, true, 25, true},
        {"Wi-Fi", 7, false, {"1.1.1.1", "8.8.8.8"}, false, 0, true},
    };
    const std::string text = FormatDnsBackup(records);
    // The server list and its count come last in each record, although servers is the fourth
    // member. The Ethernet record writes 12, 1, 1, 25, 1 and then a count of 0. Wi-Fi writes 7, 0,
    // 0, 0, 1 and then a count of 2 followed by both addresses.
    EXPECT_EQ(text, "v1\n2\nEthernet\n12\n1\n1\n25\n1\n0\nWi-Fi\n7\n0\n0\n0\n1\n2\n1.1.1.1\n8.8.8.8\n");
    const DnsBackupParse parsed = ParseDnsBackup(text);
    EXPECT_EQ(parsed.result, DnsBackupParse::Result::Ok);
    EXPECT_EQ(parsed.records, records);
}

TEST(DnsBackupFile, KeepsValidServersAmongTheFirstEightAndReadsTheNextRecord) {
    // The record announces ten servers. Only the first eight lines are kept, and the invalid third
    // line is dropped, leaving seven. Lines nine and ten are still consumed, so the Wi-Fi record
    // after them parses.
    std::string text = "v1\n2\nEthernet\n2\n0\n0\n0\n1\n10\n";
    for (int i = 1; i <= 10; ++i) text += (i == 3 ? std::string("not-an-address") : "10.0.0." + std::to_string(i)) + "\n";
    text += "Wi-Fi\n3\n1\n0\n0\n1\n0\n";
    const DnsBackupParse parsed = ParseDnsBackup(text);
    ASSERT_EQ(parsed.result, DnsBackupParse::Result::Ok);
    ASSERT_EQ(parsed.records.size(), 2u);
    EXPECT_EQ(parsed.records[0].servers,
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"}));
    EXPECT_EQ(parsed.records[1].name, "Wi-Fi");
}

TEST(DnsBackupFile, DamageIsReportedAndNeverCrashes) {
    struct Case {
        const char* text;
        DnsBackupParse::Result result;
        std::size_t records;
    };
    const Case cases[] = {
        {"v1\n0\n", DnsBackupParse::Result::Ok, 0},
        {"v1\r\n0\r\n", DnsBackupParse::Result::UnknownVersion, 0},
        {"v1", DnsBackupParse::Result::UnknownVersion, 0},
        {"v1\n", DnsBackupParse::Result::Damaged, 0},
        {"v1\n1\nEthernet\n2\n1\n1\n4294967296\n1\n0\n", DnsBackupParse::Result::Damaged, 0},
        {"v1\n1\nEthernet\n2\n2\n1\n25\n1\n0\n", DnsBackupParse::Result::Damaged, 0},
        {"v1\n1\nEthernet\n2\n1\n1\n25\n1\n18446744073709551615\n", DnsBackupParse::Result::Damaged, 0},
        {"v1\n1\nEthernet\n2\n1\n1\n25\n1\n0\nextra\n", DnsBackupParse::Result::Damaged, 1},
        {"v1\n1\n\n2\n1\n1\n25\n1\n0\n", DnsBackupParse::Result::Ok, 0},
    };
    for (const auto& c : cases) {
        const DnsBackupParse parsed = ParseDnsBackup(c.text);
        EXPECT_EQ(parsed.result, c.result) << c.text;
        EXPECT_EQ(parsed.records.size(), c.records) << c.text;
    }
}

TEST(SmhnrBackupFile, ExactLinesAndRefusals) {
    const SmhnrSaved saved{true, 0, false, 0};
    // The four fields are written one per line after "v1", with each flag as 1 or 0.
    EXPECT_EQ(FormatSmhnrBackup(saved), "v1\n1\n0\n0\n0\n");
    SmhnrSaved back{false, 9, true, 9};
    ASSERT_TRUE(ParseSmhnrBackup("v1\n1\n0\n0\n0\n", back));
    EXPECT_EQ(back, saved);
    // Refused are empty text, a missing line, another version, non-digits, a value past 32 bits, a
    // flag of 2, a missing final newline and an extra blank line.
    for (const char* bad : {"", "v1\n1\n0\n0\n", "v2\n1\n0\n0\n0\n", "v1\n1\nzero\n0\n0\n", "v1\n1\n0\n0\n4294967296\n",
                            "v1\n2\n0\n0\n0\n", "v1\n1\n0\n0\n0", "v1\n1\n0\n0\n0\n\n"})
        EXPECT_FALSE(ParseSmhnrBackup(bad, back)) << bad;
}
