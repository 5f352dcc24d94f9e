#pragma once
// The host a peer address belongs to, as the server's per-client bounds count
// it: one machine or one account can hold many addresses, so all of the
// loopback range (127.0.0.0/8, ::1 and their IPv4-mapped forms) is one host,
// and so is each IPv6 /64. An IPv4-mapped address is its IPv4 address; any
// other IPv4 address is a host of its own. Text that is no numeric address
// is its own host.

#include <string>

std::string RpcPeerHost(const std::string& address);
