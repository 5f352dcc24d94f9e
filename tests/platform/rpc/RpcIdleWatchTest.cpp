// Quiet connections held without a thread: the watch itself, and the server
// parking a connection, taking it back for its next call, closing it at its
// idle deadline and on stop.
#include "TestRpcServer.h"

#include "platform/rpc/RpcClient.h"
#include "platform/rpc/RpcIdleWatch.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

using namespace rpctest;
using namespace std::chrono_literals;

namespace {

// A connected AF_UNIX stream socket pair: fd[0] is what the watch is given, and writing to fd[1]
// makes it readable. The destructor closes both ends.
struct Pair {
    // EXPECT rather than ASSERT, because a constructor cannot return early on failure.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair()
    {
        ::close(fd[0]);
        ::close(fd[1]);
    }
    int fd[2];
};

} // namespace

// Three sockets are watched: one with no deadline that gets input, one with a 50 ms deadline and
// no input, and one that should never fire. The callback's flag tells the two causes apart: true
// means the deadline passed, false means input arrived.
TEST(RpcIdleWatch, HandsBackOnInputOrAtTheDeadlineOnce)
{
    CRpcIdleWatch watch;
    Pair input, late, forever;
    std::promise<bool> inputWoke, lateWoke;
    // time_point::max() stands for no deadline, so only input can hand this socket back.
    ASSERT_TRUE(watch.Watch(input.fd[0], CRpcIdleWatch::Clock::time_point::max(),
                            [&](bool expired) { inputWoke.set_value(expired); }));
    ASSERT_TRUE(watch.Watch(late.fd[0], CRpcIdleWatch::Clock::now() + 50ms,
                            [&](bool expired) { lateWoke.set_value(expired); }));
    int forgotten = 0;
    ASSERT_TRUE(
        watch.Watch(forever.fd[0], CRpcIdleWatch::Clock::time_point::max(), [&](bool) { ++forgotten; }));
    // The same socket cannot be watched twice at once.
    EXPECT_FALSE(watch.Watch(forever.fd[0], CRpcIdleWatch::Clock::time_point::max(), [](bool) {}));
    // Three, not four: the refused duplicate was not added.
    EXPECT_EQ(watch.Count(), 3u);

    auto lateResult = lateWoke.get_future();
    ASSERT_EQ(lateResult.wait_for(5s), std::future_status::ready);
    // Expired is true because nothing was ever written to this socket.
    EXPECT_TRUE(lateResult.get());
    // Writing one byte makes input.fd[0] readable, which is what wakes its watch.
    ASSERT_EQ(::write(input.fd[1], "x", 1), 1);
    auto inputResult = inputWoke.get_future();
    ASSERT_EQ(inputResult.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(inputResult.get());
    // Only the socket that never fires is left, so each socket is dropped from the watch once it
    // has been handed back.
    EXPECT_EQ(watch.Count(), 1u);
    // Watched again after being handed back.
    std::promise<bool> again;
    // Re-registering succeeds now that the earlier watch on this socket has ended.
    ASSERT_TRUE(watch.Watch(input.fd[0], CRpcIdleWatch::Clock::time_point::max(),
                            [&](bool expired) { again.set_value(expired); }));
    auto againResult = again.get_future();
    ASSERT_EQ(againResult.wait_for(5s), std::future_status::ready);  // the byte is still unread
    // The third callback never ran, because neither another socket's input nor another socket's
    // deadline wakes it.
    EXPECT_EQ(forgotten, 0);
}

// After the first large echo, the server parks the connection, and QuietConnectionCount reaching 1
// shows this. The three calls that follow must each take the parked connection back, and the
// connection count stays at 1 throughout.
TEST(RpcServerQuiet, QuietConnectionWaitsWithoutAThreadAndServesItsNextCall)
{
    CTestRpcServer server;
    CRpcClient client;
    USHORT context;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), RPC_S_OK);
    ASSERT_EQ(client.Bind(kControl, 1, 0, &context), RPC_S_OK);
    const std::vector<BYTE> big(200000, 7);
    CRpcBuffer reply;
    ASSERT_EQ(client.Call(context, kEcho, big, reply), RPC_S_OK);
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 1; }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client.Call(context, kEcho, big, reply), RPC_S_OK);
        EXPECT_EQ(reply.Size(), big.size());
    }
    // Still one connection, so each call was served on the parked one and not on a new connection.
    EXPECT_EQ(server.Server().ConnectionCount(), 1u);
    // An unbound connection is parked too, and binds later.
    CRpcClient slow;
    ASSERT_EQ(slow.Connect("127.0.0.1", server.Port()), RPC_S_OK);
    // A connection that has not bound yet also counts as quiet once the server parks it.
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 2; }));
    USHORT slowContext;
    ASSERT_EQ(slow.Bind(kInterface50, 5, 0, &slowContext), RPC_S_OK);
    EXPECT_EQ(slow.Call(slowContext, 0, {}, reply), RPC_S_OK);
}

TEST(RpcServerQuiet, QuietConnectionIsAskedToLeaveAtItsIdleDeadline)
{
    RpcServerLimits limits;
    // The 1500 ms idle deadline falls well inside WaitUntil's default 10 s limit.
    limits.idleTimeoutMs = 1500;
    CTestRpcServer server(limits);
    CRpcClient client;
    USHORT context;
    ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), RPC_S_OK);
    ASSERT_EQ(client.Bind(kInterface50, 5, 0, &context), RPC_S_OK);
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 1; }));
    // The count dropping to zero shows that the server itself closed the parked connection at its
    // deadline.
    ASSERT_TRUE(WaitUntil([&] { return server.Server().ConnectionCount() == 0; }));
    CRpcBuffer reply;
    // The client learns of the close only when it next calls, and the call fails with
    // RPC_S_CALL_FAILED_DNE.
    EXPECT_EQ(client.Call(context, 0, {}, reply), RPC_S_CALL_FAILED_DNE);
}

TEST(RpcServerQuiet, StopEndsQuietConnections)
{
    CTestRpcServer server;
    std::vector<std::unique_ptr<CRpcClient>> clients;
    for (int i = 0; i < 20; ++i) {
        auto c = std::make_unique<CRpcClient>();
        USHORT context;
        ASSERT_EQ(c->Connect("127.0.0.1", server.Port()), RPC_S_OK);
        ASSERT_EQ(c->Bind(kInterface50, 5, 0, &context), RPC_S_OK);
        clients.push_back(std::move(c));
    }
    // All twenty are parked before the stop, so the stop has to end parked connections and not
    // just busy ones.
    ASSERT_TRUE(WaitUntil([&] { return server.Server().QuietConnectionCount() == 20; }));
    ASSERT_EQ(server.Server().StopListening(), RPC_S_OK);
    // WaitListen runs on a separate thread, so a stop that never finishes shows up as a failed 5 s
    // wait_for instead of a test that hangs on this line.
    auto waited = std::async(std::launch::async, [&] { return server.Server().WaitListen(); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(server.Server().ConnectionCount(), 0u);
    EXPECT_EQ(server.Server().QuietConnectionCount(), 0u);
}
