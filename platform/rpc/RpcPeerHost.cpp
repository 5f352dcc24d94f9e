/*
 * Turns peer address text into the key that connections are counted under. Loopback in either
 * family, including its IPv4-mapped form, gives one fixed text; IPv4 and IPv4-mapped addresses
 * give dotted IPv4; other IPv6 addresses give their /64 prefix; unparsable text comes back
 * unchanged.
 */
#include "platform/rpc/RpcPeerHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {

const char kLoopback[] = "127.0.0.0/8";

std::string HostOfV4(const in_addr& v4)
{
    if ((ntohl(v4.s_addr) >> 24) == 127)
        return kLoopback;
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
}

} // namespace

std::string RpcPeerHost(const std::string& address)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return HostOfV4(v4);
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return address;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return kLoopback;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
        return HostOfV4(v4);
    }
    // For example, 2001:db8::1:2:3:4 becomes 2001:db8::/64.
    std::memset(&v6.s6_addr[8], 0, 8);
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}
