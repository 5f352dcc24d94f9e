// Broken and hostile peers on real sockets: each loses its connection (or
// gets a fault) and the server goes on serving everyone else.
#include "PduBuilder.h"
#include "TestRpcServer.h"

#include "platform/rpc/RpcClient.h"
#include "platform/rpc/RpcPeerHost.h"
#include "platform/rpc/RpcSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace rpctest;
using namespace std::chrono_literals;

namespace {

struct RawPeer {
    CRpcSocket socket;
    rpc::PduHeader h;
    rpc::HeaderCheck check = rpc::HeaderCheck::Ok;
    std::span<const BYTE> pdu;

    explicit RawPeer(int port, const std::string& from = {})
    {
        EXPECT_EQ(socket.Connect("127.0.0.1", port, 2000, from), RPC_S_OK);
    }
    bool Send(const Bytes& b) { return socket.SendAll(b.data(), b.size(), 2000); }
    // The next packet (Ok) or how the connection ended.
    CRpcSocket::Io Next(int waitMs = 5000)
    {
        socket.ConsumePdu();
        return socket.ReadPdu(0xFFFF, waitMs, waitMs, h, check, pdu);
    }
};

// The server still answers a well-behaved client.
void ExpectServing(int port)
{
    CRpcClient client;
    USHORT context;
    ASSERT_EQ(client.Connect("127.0.0.1", port), RPC_S_OK);
    ASSERT_EQ(client.Bind(kInterface50, 5, 0, &context), RPC_S_OK);
    CRpcBuffer reply;
    EXPECT_EQ(client.Call(context, 0, {}, reply), RPC_S_OK);
}

Bytes BoundPrefix()
{
    return SimpleBind(kInterface50, 5, 0);
}

// A peer whose call blocks until the server releases it: work in flight.
std::unique_ptr<RawPeer> BlockedPeer(int port, const std::string& from)
{
    auto peer = std::make_unique<RawPeer>(port, from);
    peer->Send(SimpleBind(kControl, 1, 0));
    EXPECT_EQ(peer->Next(), CRpcSocket::Io::Ok);
    peer->Send(RequestBytes(2, 0, kBlock, {}));
    return peer;
}

} // namespace

TEST(RpcHostilePeer, BadHeadersLoseTheConnection)
{
    CTestRpcServer server;
    Bytes badVersion = RequestBytes(1, 0, 0, {});
    badVersion[0] = 6;
    Bytes badMinor = BoundPrefix();
    badMinor[1] = 7;
    Bytes huge = RequestBytes(1, 0, 0, {});
    huge[8] = 0xFF;
    huge[9] = 0xFF;  // 65535, over the server's 5840
    Bytes tiny = RequestBytes(1, 0, 0, {});
    tiny[8] = 8;
    tiny[9] = 0;
    Bytes authTooLong = RequestBytes(1, 0, 0, {});
    authTooLong[10] = 0x40;
    for (const Bytes* bad : {&badVersion, &huge, &tiny, &authTooLong}) {
        RawPeer peer(server.Port());
        ASSERT_TRUE(peer.Send(BoundPrefix()));
        ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        EXPECT_EQ(peer.h.Type(), rpc::PduType::BindAck);
        peer.Send(*bad);
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    {
        // A bind of an unknown minor version is told what is spoken first.
        RawPeer peer(server.Port());
        peer.Send(badMinor);
        ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        EXPECT_EQ(peer.h.Type(), rpc::PduType::BindNak);
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    ExpectServing(server.Port());
}

TEST(RpcHostilePeer, RequestsBeforeBindAndTruncatedPacketsLoseTheConnection)
{
    CTestRpcServer server;
    {
        RawPeer peer(server.Port());
        peer.Send(RequestBytes(1, 0, 0, {}));
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    {
        // Ten bytes, then the peer goes away.
        RawPeer peer(server.Port());
        Bytes bind = BoundPrefix();
        peer.Send(Bytes(bind.begin(), bind.begin() + 10));
    }
    {
        // A fragment longer than what its header says follows.
        RawPeer peer(server.Port());
        Bytes bind = BoundPrefix();
        bind.resize(bind.size() - 4);
        peer.Send(bind);
        peer.socket.ShutdownRead();
    }
    ExpectServing(server.Port());
}

TEST(RpcHostilePeer, SlowAndSilentPeersAreTimedOut)
{
    RpcServerLimits limits;
    limits.bindTimeoutMs = 200;
    limits.pduTimeoutMs = 200;
    limits.idleTimeoutMs = 300;
    CTestRpcServer server(limits);
    auto started = std::chrono::steady_clock::now();
    {
        // Connects and never binds.
        RawPeer peer(server.Port());
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    {
        // Sends a fragment a few bytes at a time, too slowly.
        RawPeer peer(server.Port());
        Bytes bind = BoundPrefix();
        peer.Send(Bytes(bind.begin(), bind.begin() + 20));
        std::this_thread::sleep_for(150ms);
        peer.Send(Bytes(bind.begin() + 20, bind.begin() + 30));
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    {
        // Bound, then idle: asked to shut down, then closed.
        RawPeer peer(server.Port());
        peer.Send(BoundPrefix());
        ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        EXPECT_EQ(peer.h.Type(), rpc::PduType::Shutdown);
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    {
        // The first fragment of a request, and the rest never comes.
        RawPeer peer(server.Port());
        peer.Send(BoundPrefix());
        ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        peer.Send(RequestBytes(2, 0, 1, Bytes(100, 1), rpc::PFC_FIRST_FRAG, 1000));
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ExpectServing(server.Port());
}

TEST(RpcHostilePeer, OversizedRequestLosesTheConnection)
{
    RpcServerLimits limits;
    limits.maxRequestBytes = 64 * 1024;
    CTestRpcServer server(limits);
    CRpcClient client;
    USHORT context;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), RPC_S_OK);
    ASSERT_EQ(client.Bind(kControl, 1, 0, &context), RPC_S_OK);
    CRpcBuffer reply;
    std::vector<BYTE> fits(64 * 1024, 3);
    EXPECT_EQ(client.Call(context, kEcho, fits, reply), RPC_S_OK);
    EXPECT_EQ(reply.Size(), fits.size());
    std::vector<BYTE> tooBig(64 * 1024 + 1, 3);
    EXPECT_EQ(client.Call(context, kEcho, tooBig, reply), RPC_S_CALL_FAILED);
    EXPECT_FALSE(client.IsConnected());
    ExpectServing(server.Port());
}

// A connection beyond the limit takes the slot of the one quiet longest; only
// when every one has work in flight is it closed at once.
TEST(RpcHostilePeer, ConnectionsBeyondTheLimitTakeTheSlotOfTheLongestQuiet)
{
    RpcServerLimits limits;
    limits.maxConnections = 2;
    CTestRpcServer server(limits);
    {
        std::vector<std::unique_ptr<RawPeer>> busy;
        for (const char* from : {"127.0.0.2", "127.0.0.3"})
            busy.push_back(BlockedPeer(server.Port(), from));
        ASSERT_TRUE(server.WaitBlocked(2));
        RawPeer third(server.Port());
        EXPECT_EQ(third.Next(), CRpcSocket::Io::Closed);
        server.Release();
        for (auto& p : busy) {
            ASSERT_EQ(p->Next(), CRpcSocket::Io::Ok);
            EXPECT_EQ(p->h.Type(), rpc::PduType::Response);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCount() == 0; }));

    RawPeer older(server.Port());
    older.Send(BoundPrefix());
    ASSERT_EQ(older.Next(), CRpcSocket::Io::Ok);
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 1; }));
    RawPeer newer(server.Port());
    newer.Send(BoundPrefix());
    ASSERT_EQ(newer.Next(), CRpcSocket::Io::Ok);
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 2; }));

    RawPeer third(server.Port());
    third.Send(BoundPrefix());
    ASSERT_EQ(third.Next(), CRpcSocket::Io::Ok);
    EXPECT_EQ(third.h.Type(), rpc::PduType::BindAck);
    // The older one is told to go, as at its idle deadline; the newer one stays.
    ASSERT_EQ(older.Next(), CRpcSocket::Io::Ok);
    EXPECT_EQ(older.h.Type(), rpc::PduType::Shutdown);
    EXPECT_EQ(older.Next(), CRpcSocket::Io::Closed);
    newer.Send(RequestBytes(2, 0, 0, {}));
    ASSERT_EQ(newer.Next(), CRpcSocket::Io::Ok);
    EXPECT_EQ(newer.h.Type(), rpc::PduType::Response);
}

TEST(RpcHostilePeer, AuthenticatedBindIsRefusedAndPlainBindThenWorks)
{
    CTestRpcServer server;
    RawPeer peer(server.Port());
    Bytes bind = BoundPrefix();
    AddAuthVerifier(bind, 40);
    peer.Send(bind);
    ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
    ASSERT_EQ(peer.h.Type(), rpc::PduType::BindNak);
    rpc::BindNakPdu nak;
    ASSERT_TRUE(rpc::ParseBindNak(peer.pdu, peer.h, nak));
    EXPECT_EQ(nak.reason, rpc::kNakAuthenticationTypeNotRecognized);
    peer.Send(SimpleBind(kInterface50, 5, 0, 2));
    ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
    EXPECT_EQ(peer.h.Type(), rpc::PduType::BindAck);
    peer.Send(RequestBytes(3, 0, 0, {}));
    ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
    EXPECT_EQ(peer.h.Type(), rpc::PduType::Response);
    EXPECT_EQ(peer.h.callId, 3u);
}

TEST(RpcHostilePeer, PipelinedRequestsAreAnsweredInOrder)
{
    CTestRpcServer server;
    RawPeer peer(server.Port());
    Bytes stream = BoundPrefix();
    for (ULONG id = 10; id < 20; ++id) {
        Bytes r = RequestBytes(id, 0, 0, {});
        stream.insert(stream.end(), r.begin(), r.end());
    }
    peer.Send(stream);
    ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
    for (ULONG id = 10; id < 20; ++id) {
        ASSERT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        EXPECT_EQ(peer.h.Type(), rpc::PduType::Response);
        EXPECT_EQ(peer.h.callId, id);
    }
}

TEST(RpcHostilePeer, OnePeerHostTakesOnlyItsShareOfConnections)
{
    // All of loopback is one host, and so is an IPv6 /64.
    const std::string loopback = RpcPeerHost("127.0.0.1");
    for (const char* same : {"127.0.0.2", "127.255.0.9", "::1", "::ffff:127.0.0.3"})
        EXPECT_EQ(RpcPeerHost(same), loopback) << same;
    EXPECT_EQ(RpcPeerHost("::ffff:10.1.2.3"), RpcPeerHost("10.1.2.3"));
    EXPECT_NE(RpcPeerHost("10.1.2.3"), RpcPeerHost("10.1.2.4"));
    EXPECT_EQ(RpcPeerHost("2001:db8:1:2:aaaa::1"), RpcPeerHost("2001:db8:1:2:bbbb::2"));
    EXPECT_NE(RpcPeerHost("2001:db8:1:2::1"), RpcPeerHost("2001:db8:1:3::1"));

    RpcServerLimits limits;
    limits.maxConnections = 6;
    limits.maxConnectionsPerPeer = 3;
    CTestRpcServer server(limits);
    std::vector<std::unique_ptr<RawPeer>> greedy;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.2"})
        greedy.push_back(BlockedPeer(server.Port(), from));
    ASSERT_TRUE(server.WaitBlocked(3));
    // The table has room, the host none, and none of its connections is quiet.
    RawPeer oneTooMany(server.Port(), "127.0.0.4");
    EXPECT_EQ(oneTooMany.Next(), CRpcSocket::Io::Closed);
    // Once they are quiet, a newcomer takes the place of one of them.
    server.Release();
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 3; }));
    RawPeer again(server.Port(), "127.0.0.3");
    again.Send(BoundPrefix());
    ASSERT_EQ(again.Next(), CRpcSocket::Io::Ok);
    EXPECT_EQ(again.h.Type(), rpc::PduType::BindAck);
    EXPECT_TRUE(WaitUntil([&] { return server.Server().ConnectionCount() == 3; }));
}

TEST(RpcHostilePeer, StalledLargeRequestsHoldOnlyTheirPeersShare)
{
    RpcServerLimits limits;
    limits.maxRequestBytesInFlight = 512 * 1024;
    limits.maxRequestBytesPerPeer = 256 * 1024;
    limits.pduTimeoutMs = 400;
    CTestRpcServer server(limits);
    auto startLarge = [&](RawPeer& peer) {
        peer.Send(SimpleBind(kControl, 1, 0));
        EXPECT_EQ(peer.Next(), CRpcSocket::Io::Ok);
        // The first of many fragments, announcing 200 KiB.
        peer.Send(RequestBytes(2, 0, kEcho, Bytes(1000, 1), rpc::PFC_FIRST_FRAG, 200 * 1024));
    };
    RawPeer holder(server.Port(), "127.0.0.2");
    startLarge(holder);
    // The same address's next large request finds its share spent and goes.
    RawPeer second(server.Port(), "127.0.0.2");
    const auto started = std::chrono::steady_clock::now();
    startLarge(second);
    EXPECT_EQ(second.Next(3000), CRpcSocket::Io::Closed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);

    // Another address's large request is served meanwhile.
    CRpcClient client;
    USHORT context;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), RPC_S_OK);
    ASSERT_EQ(client.Bind(kControl, 1, 0, &context), RPC_S_OK);
    std::vector<BYTE> large(200 * 1024, 7);
    CRpcBuffer reply;
    EXPECT_EQ(client.Call(context, kEcho, large, reply), RPC_S_OK);
    EXPECT_EQ(reply.Size(), large.size());
}
