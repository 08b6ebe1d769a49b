/*
 * Checks the parsers that take apart a proxy request head and a probe URL, and the builder of a
 * SOCKS5 connect request. Proxy heads are accepted only in the CONNECT form or the absolute
 * plain-http form. Everything else is refused, except that a portless CONNECT defaults to 443.
 */
#include <gtest/gtest.h>

#include "vpn/probe_url.h"
#include "vpn/proxy_request.h"

using namespace qt::vpn;

TEST(ProxyRequest, ConnectAndAbsoluteFormsAreUnderstood) {
    auto c = ParseProxyRequest("CONNECT www.google.com:443 HTTP/1.1\r\nHost: www.google.com:443\r\n\r\n");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->tunnel);
    EXPECT_EQ(c->host, "www.google.com");
    EXPECT_EQ(c->port, 443);

    auto g = ParseProxyRequest("GET http://127.0.0.1:8080/generate_204 HTTP/1.1\r\nUser-Agent: Quarnet/1.0\r\n\r\n");
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->tunnel);
    EXPECT_EQ(g->host, "127.0.0.1");
    EXPECT_EQ(g->port, 8080);
    // The absolute URI is cut down to its path, and the headers after the request line are kept
    // unchanged.
    EXPECT_EQ(g->forwardedHead, "GET /generate_204 HTTP/1.1\r\nUser-Agent: Quarnet/1.0\r\n\r\n");

    auto bare = ParseProxyRequest("GET http://example.com HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->port, 80);
    // An absolute URL without a port or path gets port 80 and the path "/".
    EXPECT_EQ(bare->forwardedHead, "GET / HTTP/1.1\r\n\r\n");
}

TEST(ProxyRequest, AnythingElseIsRefused) {
    for (const char* head : {
             "GET /relative HTTP/1.1\r\n\r\n",            // not a proxy request
             "CONNECT host HTTP/1.1\r\n\r\n",             // a CONNECT names its port... or gets 443
             "CONNECT a b:1 HTTP/1.1\r\n\r\n",            // blank inside the target
             "CONNECT bad^host:443 HTTP/1.1\r\n\r\n",     // not a host name
             "CONNECT host:0 HTTP/1.1\r\n\r\n",           // port out of range
             "CONNECT host:65536 HTTP/1.1\r\n\r\n",
             "GET https://x/ HTTP/1.1\r\n\r\n",           // only plain http in absolute form
             "GET http://user@host/ HTTP/1.1\r\n\r\n",    // no credentials
             "GARBAGE",
         }) {
        auto r = ParseProxyRequest(head);
        // The only accepted head in the list: a CONNECT with no port gets 443 rather than being
        // refused.
        if (std::string(head) == "CONNECT host HTTP/1.1\r\n\r\n") {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->port, 443);
            continue;
        }
        EXPECT_FALSE(r) << head;
    }
}

TEST(ProxyRequest, SocksConnectUsesAnAddressForIpv4Literals) {
    // A dotted literal becomes the address form of the request, while a name becomes the
    // length-prefixed domain form.
    EXPECT_EQ(Socks5ConnectRequest("127.0.0.1", 0x1F90), std::string("\x05\x01\x00\x01\x7F\x00\x00\x01\x1F\x90", 10));
    EXPECT_EQ(Socks5ConnectRequest("cp.example", 443), std::string("\x05\x01\x00\x03\x0A" "cp.example\x01\xBB", 17));
    // A literal with an octet above 255 is not an IPv4 address, so it falls back to the domain
    // form, which the fourth byte tells apart.
    EXPECT_EQ(Socks5ConnectRequest("256.0.0.1", 1).substr(3, 1), "\x03");
}

TEST(ProbeUrl, SplitsSchemeHostPortAndPath) {
    auto a = SplitProbeUrl("https://www.google.com/generate_204");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->secure);
    EXPECT_EQ(a->host, "www.google.com");
    EXPECT_EQ(a->port, 443);
    EXPECT_EQ(a->path, "/generate_204");
    auto b = SplitProbeUrl("http://127.0.0.1:8080");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->secure);
    EXPECT_EQ(b->port, 8080);
    EXPECT_EQ(b->path, "/");
    // A URL without a scheme is treated as secure, with port 443.
    auto c = SplitProbeUrl("cp.example/x");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->secure);
    EXPECT_EQ(c->host, "cp.example");
    // Ports above 65535, and ports with non-digits, make the whole URL refused.
    EXPECT_FALSE(SplitProbeUrl("http://h:99999/"));
    EXPECT_FALSE(SplitProbeUrl("http://h:8x/"));
}
