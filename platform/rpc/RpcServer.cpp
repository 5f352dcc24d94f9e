/*
 * Runs a TCP RPC server. One accept thread polls every listening socket together with an eventfd
 * used to wake it. Each accepted connection is admitted against the per-host and total connection
 * limits, then normally parked with the idle watch until its first packet arrives. A ready
 * connection is served on a pool thread that reads PDUs and hands them to its association; after
 * kQuietMs of silence with nothing in flight, it gives back its buffers and thread and is parked
 * again. The mutex guards endpoints, connections, slots and the listening flags, and changed_ is
 * signalled whenever WaitListen's condition may have become true. Listen needs at least one
 * registered endpoint, and the accept thread closes and forgets every endpoint when it stops.
 */
#include "platform/rpc/RpcServer.h"

#include "platform/rpc/RpcAssociation.h"
#include "platform/rpc/RpcConnectionSlots.h"
#include "platform/rpc/RpcIdleWatch.h"
#include "platform/rpc/RpcMemoryTrim.h"
#include "platform/rpc/RpcPeerHost.h"
#include "platform/rpc/RpcRequestBudget.h"
#include "platform/rpc/RpcSocket.h"
#include "platform/rpc/RpcThreadPool.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Serve reads with the larger size only while the association reports a large request arriving,
// and returns to the normal size after that.
constexpr size_t kNormalReadBuffer = 64 * 1024;
constexpr size_t kLargeReadBuffer = 256 * 1024;
// Silence after which a connection gives back its buffers and its thread.
constexpr int kQuietMs = 1000;
// Call threads beyond those kept ready end after this long without work: the
// memory of a burst of connections goes back once they are quiet.
constexpr std::chrono::seconds kIdleThreadExit{5};

// Zero becomes kWaitForever and values past INT_MAX are clamped. The callers below take a negative
// result as no deadline.
int Milliseconds(DWORD ms)
{
    return ms == 0 ? CRpcSocket::kWaitForever : int(std::min<DWORD>(ms, INT_MAX));
}

// Numeric text of an address; IPv4 addresses reached through an IPv6
// socket are shown in their IPv4 form.
std::string AddressText(const sockaddr_storage& a, int* port)
{
    // The text stays empty, and *port untouched, for a family other than IPv4 and IPv6.
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        *port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        *port = ntohs(v6.sin6_port);
    }
    return text;
}

// A listening socket on the address; the status says why there is none.
RPC_STATUS OpenListener(const sockaddr* where, socklen_t length, unsigned backlog, int* fd)
{
    *fd = ::socket(where->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // The listener is non-blocking, so the accept loop can take every waiting connection until
    // accept4 has none left.
    if (*fd < 0)
        return RPC_S_CANT_CREATE_ENDPOINT;
    int one = 1;
    ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With IPV6_V6ONLY off, an IPv6 socket bound to every address also takes IPv4 peers, as mapped
    // addresses.
    if (where->sa_family == AF_INET6) {
        int off = 0;
        ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    RPC_STATUS status = RPC_S_OK;
    // Distinct statuses let RegisterEndpoint tell a taken or forbidden port from other failures.
    // The backlog is maxCalls clamped to 64..4096: 10 gives 64, and 10000 gives 4096.
    if (::bind(*fd, where, length) != 0)
        status = errno == EADDRINUSE      ? RPC_S_DUPLICATE_ENDPOINT
                 : errno == EADDRNOTAVAIL ? RPC_S_INVALID_NET_ADDR
                 : errno == EACCES        ? RPC_S_ACCESS_DENIED
                                          : RPC_S_CANT_CREATE_ENDPOINT;
    else if (::listen(*fd, int(std::clamp(backlog, 64u, 4096u))) != 0)
        status = RPC_S_CANT_CREATE_ENDPOINT;
    // On failure the descriptor is closed and *fd is -1, so the caller owns a descriptor only on
    // RPC_S_OK.
    if (status != RPC_S_OK) {
        ::close(*fd);
        *fd = -1;
    }
    return status;
}

// Enough descriptors for a full server: each connection takes one.
void RaiseDescriptorLimit()
{
    // Only the soft limit is raised, up to the hard one. A failure is ignored; the accept loop
    // copes with EMFILE by pausing.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

class CRpcServer::Impl {
public:
    // port is read back after bind, so a request for port 0 records the port the system chose.
    struct Endpoint {
        int fd;
        int port;
        std::string address;  // "" for every address
    };
    // Its slot is the server's to change, under the mutex.
    struct Connection : CRpcConnectionSlots::Slot {
        // A connection is shared by connections_ and by any pending watch or pool task, so it
        // outlives whichever of them ends it. evicted is atomic because the accept thread sets it
        // under the mutex while Serve reads it without the mutex.
        CRpcSocket socket;
        RpcConnectionInfo info;
        std::unique_ptr<CRpcAssociation> association;  // from its first read on
        bool expired = false;  // handed back by the idle watch at its deadline
        // Its slot went to a newer connection: it is to close.
        std::atomic<bool> evicted{false};
    };

    // The eventfd only wakes the accept loop's poll. Each write adds to its counter, and the loop
    // drains it.
    Impl() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Impl();

    RPC_STATUS RegisterEndpoint(int port, unsigned maxCalls, int* boundPort, const std::string& address);
    RPC_STATUS Listen(unsigned minThreads, unsigned maxCalls, bool dontWait);
    RPC_STATUS StopListening();
    RPC_STATUS WaitListen();

    RpcServerLimits limits_;
    // limits_ is declared before budget_ and slots_, so their initialisers read limits that
    // already hold their defaults.
    CRpcRequestBudget budget_{limits_.maxRequestBytesInFlight, limits_.maxRequestBytesPerPeer};
    std::function<void()> hook_;
    CRpcInterfaceRegistry registry_;
    CRpcCallGate gate_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Endpoint> endpoints_;
    std::set<std::shared_ptr<Connection>> connections_;
    CRpcConnectionSlots slots_{limits_.maxConnections, limits_.maxConnectionsPerPeer};
    bool listening_ = false;
    bool everListened_ = false;
    bool acceptRunning_ = false;
    // Serve reads stopping_ without the mutex.
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    int wakeFd_;
    std::unique_ptr<CRpcThreadPool> pool_;
    std::unique_ptr<CRpcIdleWatch> idleWatch_;

private:
    void Wake();
    void AcceptLoop();
    void StartConnection(int fd);
    // Hands the connection to a call thread; closes it when none can start.
    void Dispatch(const std::shared_ptr<Connection>& connection);
    // Leaves a connection quiet since then to the idle watch until it has
    // input or the deadline passes; false when the watch could not take it.
    bool Park(const std::shared_ptr<Connection>& connection, CRpcIdleWatch::Clock::time_point since,
              CRpcIdleWatch::Clock::time_point deadline);
    void Serve(const std::shared_ptr<Connection>& connection);
    // With the mutex held.
    void EndConnection(const std::shared_ptr<Connection>& connection);
};

// The idle watch is destroyed before the pool because its callbacks dispatch to the pool, and both
// go only after WaitListen has seen every connection end. Endpoints still open here were
// registered since the last accept loop ended, because that loop closes its own.
CRpcServer::Impl::~Impl()
{
    bool listening;
    {
        std::lock_guard lock(mutex_);
        listening = listening_;
    }
    if (listening)
        StopListening();
    if (everListened_)
        WaitListen();
    idleWatch_.reset();
    pool_.reset();
    for (const Endpoint& e : endpoints_)
        ::close(e.fd);
    ::close(wakeFd_);
}

void CRpcServer::Impl::Wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

RPC_STATUS CRpcServer::Impl::RegisterEndpoint(int port, unsigned maxCalls, int* boundPort, const std::string& address)
{
    // Port 0 asks the system for a free port and is never a duplicate. Any other port that is
    // already registered is refused before a socket is opened.
    if (port < 0 || port > 65535)
        return RPC_S_INVALID_ENDPOINT_FORMAT;
    std::lock_guard lock(mutex_);
    for (const Endpoint& e : endpoints_)
        if (port != 0 && e.port == port)
            return RPC_S_DUPLICATE_ENDPOINT;

    int fd = -1;
    RPC_STATUS status;
    if (address.empty()) {
        // Every local address: one IPv6 socket that takes IPv4 too, or an
        // IPv4 socket where the host has no IPv6.
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_any;
        v6.sin6_port = htons(USHORT(port));
        status = OpenListener(reinterpret_cast<sockaddr*>(&v6), sizeof v6, maxCalls, &fd);
        // A port in use or a denied port is returned as is; any other IPv6 failure retries the
        // same port on an IPv4 socket.
        if (status != RPC_S_OK && status != RPC_S_DUPLICATE_ENDPOINT && status != RPC_S_ACCESS_DENIED) {
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_ANY);
            v4.sin_port = htons(USHORT(port));
            status = OpenListener(reinterpret_cast<sockaddr*>(&v4), sizeof v4, maxCalls, &fd);
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // Only numeric address and port text are accepted, with no name lookup, and only the first
        // result is bound.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
        addrinfo* list = nullptr;
        if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || list == nullptr)
            return RPC_S_INVALID_NET_ADDR;
        status = OpenListener(list->ai_addr, socklen_t(list->ai_addrlen), maxCalls, &fd);
        ::freeaddrinfo(list);
    }
    if (status != RPC_S_OK)
        return status;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // AddressText is used here for the port alone, so port 0 becomes the port that the system
    // assigned.
    int actual = port;
    AddressText(bound, &actual);
    endpoints_.push_back({fd, actual, address});
    if (boundPort != nullptr)
        *boundPort = actual;
    // The running accept loop wakes up to add the new socket to its poll set.
    if (listening_)
        Wake();
    return RPC_S_OK;
}

RPC_STATUS CRpcServer::Impl::Listen(unsigned minThreads, unsigned maxCalls, bool dontWait)
{
    // The earlier accept thread is joined outside the mutex because it takes the mutex as it ends.
    std::thread previous;
    {
        std::lock_guard lock(mutex_);
        if (listening_)
            return RPC_S_ALREADY_LISTENING;
        previous = std::move(acceptThread_);
    }
    // The accept thread of an earlier Listen closes its endpoints as it ends.
    if (previous.joinable())
        previous.join();
    RaiseDescriptorLimit();
    {
        std::lock_guard lock(mutex_);
        // Another Listen may have started while the mutex was free for the join.
        if (listening_)
            return RPC_S_ALREADY_LISTENING;
        if (maxCalls == 0)
            return RPC_S_MAX_CALLS_TOO_SMALL;
        // The accept loop clears endpoints_ when it ends, so each Listen after a stop needs
        // endpoints registered again.
        if (endpoints_.empty())
            return RPC_S_NO_PROTSEQS_REGISTERED;
        gate_.SetMaxCalls(maxCalls);
        // The pool and the watch are made once and kept across Listen calls; the pool keeps at
        // least one thread ready.
        if (!pool_)
            pool_ = std::make_unique<CRpcThreadPool>(hook_, std::max(1u, minThreads), kIdleThreadExit);
        if (!idleWatch_)
            idleWatch_ = std::make_unique<CRpcIdleWatch>();
        listening_ = true;
        everListened_ = true;
        acceptRunning_ = true;
        stopping_ = false;
        // Wakes left over from earlier are drained before the new loop starts polling.
        uint64_t drained;
        while (::read(wakeFd_, &drained, sizeof drained) > 0) {
        }
        acceptThread_ = std::thread(&Impl::AcceptLoop, this);
    }
    // Threads kept ready run the start hook now rather than on a first call.
    for (unsigned i = 0; i < minThreads; ++i)
        pool_->Submit([] {});
    // With dontWait false, this blocks until listening stops and every connection has ended.
    return dontWait ? RPC_S_OK : WaitListen();
}

RPC_STATUS CRpcServer::Impl::StopListening()
{
    std::lock_guard lock(mutex_);
    if (!listening_)
        return RPC_S_NOT_LISTENING;
    // StartConnection checks listening_ under the same mutex, so no connection joins connections_
    // after these shutdowns.
    listening_ = false;
    stopping_ = true;
    Wake();
    // Connections waiting for a packet wake up and close; one running a call
    // closes once its reply is sent.
    for (const auto& c : connections_)
        c->socket.ShutdownRead();
    changed_.notify_all();
    return RPC_S_OK;
}

RPC_STATUS CRpcServer::Impl::WaitListen()
{
    std::thread accept;
    {
        std::unique_lock lock(mutex_);
        if (!everListened_)
            return RPC_S_NOT_LISTENING;
        // This waits for the accept loop to finish and for connections_ to empty; EndConnection
        // and the loop's exit both notify changed_.
        changed_.wait(lock, [&] { return !listening_ && !acceptRunning_ && connections_.empty(); });
        accept = std::move(acceptThread_);
    }
    // A WaitListen running on the accept thread itself cannot join that thread, so its handle is
    // detached.
    if (accept.joinable() && accept.get_id() != std::this_thread::get_id())
        accept.join();
    else if (accept.joinable())
        accept.detach();
    return RPC_S_OK;
}

void CRpcServer::Impl::AcceptLoop()
{
    std::vector<pollfd> polls;
    bool starved = false;  // out of descriptors: pause before accepting again
    for (;;) {
        // The poll set is rebuilt each turn under the mutex, so endpoints registered meanwhile are
        // watched after a wake. Entry 0 is always the eventfd.
        polls.assign(1, pollfd{wakeFd_, POLLIN, 0});
        {
            std::lock_guard lock(mutex_);
            if (!listening_)
                break;
            for (const Endpoint& e : endpoints_)
                polls.push_back({e.fd, POLLIN, 0});
        }
        // Out of descriptors, a pending connection keeps its listener readable and poll would
        // return at once. Instead, the loop waits up to 50 ms on the eventfd alone.
        if (starved) {
            ::poll(polls.data(), 1, 50);
            starved = false;
            continue;
        }
        if (::poll(polls.data(), polls.size(), -1) < 0)
            continue;
        // A wake only restarts the loop, which rebuilds the set and rechecks listening_. Listeners
        // that were ready at the same moment are taken on the next turn.
        if (polls[0].revents != 0) {
            uint64_t drained;
            while (::read(wakeFd_, &drained, sizeof drained) > 0) {
            }
            continue;
        }
        for (size_t i = 1; i < polls.size(); ++i) {
            if (polls[i].revents == 0)
                continue;
            // Accepts until the queue is empty: EAGAIN ends this loop, interrupted or aborted
            // accepts are retried, and resource errors set starved.
            for (;;) {
                int fd = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    StartConnection(fd);
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    starved = true;
                break;
            }
        }
    }
    // Clearing acceptRunning_ and notifying lets WaitListen finish once connections are gone too.
    std::lock_guard lock(mutex_);
    for (const Endpoint& e : endpoints_)
        ::close(e.fd);
    endpoints_.clear();
    acceptRunning_ = false;
    changed_.notify_all();
}

void CRpcServer::Impl::StartConnection(int fd)
{
    // Peer details are gathered before the mutex is taken. clientHost is the key that the slot
    // limits count under.
    auto connection = std::make_shared<Connection>();
    connection->socket.Attach(fd);
    RpcConnectionInfo& info = connection->info;
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        info.localAddress = AddressText(a, &info.localPort);
    length = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        info.clientAddress = AddressText(a, &info.clientPort);
    info.clientHost = RpcPeerHost(info.clientAddress);
    info.serverBinding = "ncacn_ip_tcp:" + info.localAddress + "[" + std::to_string(info.localPort) + "]";
    {
        std::lock_guard lock(mutex_);
        if (!listening_)
            return;  // the socket closes with the connection object
        CRpcConnectionSlots::Slot* evicted = nullptr;
        // Admit may free a place by evicting a quiet connection, whose slot is released at once.
        // Its later EndConnection then finds no slot to release.
        const bool admitted = slots_.Admit(*connection, info.clientHost, &evicted);
        if (evicted != nullptr) {
            // Its reader wakes, says goodbye and ends it.
            auto* quiet = static_cast<Connection*>(evicted);
            quiet->evicted = true;
            quiet->socket.ShutdownRead();
        }
        if (!admitted)
            return;
        connections_.insert(connection);
        gate_.SetConnectionCount(connections_.size());
    }
    // It takes a call thread once its first packet is there.
    const auto now = CRpcIdleWatch::Clock::now();
    const int bindMs = Milliseconds(limits_.bindTimeoutMs);
    // A new connection waits in the idle watch, counted as quiet, until its first packet or the
    // bind deadline. If the watch refuses it, a pool thread serves it at once.
    if (!Park(connection, now,
              bindMs < 0 ? CRpcIdleWatch::Clock::time_point::max() : now + std::chrono::milliseconds(bindMs)))
        Dispatch(connection);
}

void CRpcServer::Impl::Dispatch(const std::shared_ptr<Connection>& connection)
{
    // The task holds a shared_ptr, so the connection lives until Serve ends it. If the pool takes
    // no task, the connection ends here.
    if (!pool_->Submit([this, connection] { Serve(connection); })) {
        std::lock_guard lock(mutex_);
        EndConnection(connection);
    }
}

bool CRpcServer::Impl::Park(const std::shared_ptr<Connection>& connection, CRpcIdleWatch::Clock::time_point since,
                            CRpcIdleWatch::Clock::time_point deadline)
{
    // Quiet before it is watched, so that a newer connection may take its
    // slot from the moment it waits.
    {
        std::lock_guard lock(mutex_);
        slots_.Quiet(*connection, since);
    }
    // The callback runs on input or at the deadline. It marks the connection busy before
    // dispatching, so Admit cannot evict it while a thread serves it.
    const bool watched = idleWatch_->Watch(connection->socket.Fd(), deadline, [this, connection](bool expired) {
        {
            std::lock_guard lock(mutex_);
            slots_.Busy(*connection);
        }
        connection->expired = expired;
        Dispatch(connection);
    });
    // A refused watch leaves the connection busy again, because the caller goes on serving it.
    if (!watched) {
        std::lock_guard lock(mutex_);
        slots_.Busy(*connection);
    }
    return watched;
}

void CRpcServer::Impl::EndConnection(const std::shared_ptr<Connection>& connection)
{
    // The socket is closed first. changed_ then wakes WaitListen to recheck whether connections_
    // is empty.
    connection->socket.Close();
    slots_.Release(*connection);
    connections_.erase(connection);
    gate_.SetConnectionCount(connections_.size());
    changed_.notify_all();
}

void CRpcServer::Impl::Serve(const std::shared_ptr<Connection>& connection)
{
    CRpcSocket& socket = connection->socket;
    const int pduMs = Milliseconds(limits_.pduTimeoutMs);
    const int idleMs = Milliseconds(limits_.idleTimeoutMs);
    const int bindMs = Milliseconds(limits_.bindTimeoutMs);
    // The association is made on first service and kept across parking. Its send callback captures
    // this socket and the PDU timeout.
    if (!connection->association)
        connection->association = std::make_unique<CRpcAssociation>(
            registry_, gate_, limits_, connection->info,
            [&socket, pduMs](const iovec* pieces, int count) { return socket.SendAll(pieces, count, pduMs); },
            &budget_);
    CRpcAssociation& association = *connection->association;
    // An expired park skips the read and leaves io as TimedOut, so the timeout check below ends
    // the connection, with a shutdown PDU if it is bound.
    const bool expired = std::exchange(connection->expired, false);
    for (;;) {
        // This is the wait for the next PDU: the bind timeout until bound, the PDU timeout while
        // calls are pending, and otherwise the idle timeout.
        int firstMs = !association.IsBound() ? bindMs : association.HasPendingCalls() ? pduMs : idleMs;
        rpc::PduHeader h;
        rpc::HeaderCheck check;
        std::span<const BYTE> pdu;
        CRpcSocket::Io io = CRpcSocket::Io::TimedOut;
        // Only a connection with nothing in flight and a wait longer than kQuietMs reads for
        // kQuietMs first. For example, an idle timeout of 1,800,000 ms reads for 1000 ms, then
        // parks with 1,799,000 ms left.
        const bool mayPark = !association.HasPendingCalls() && (firstMs < 0 || firstMs > kQuietMs);
        if (!expired)
            io = socket.ReadPdu(limits_.maxRecvFragment, mayPark ? kQuietMs : firstMs, pduMs, h, check, pdu);
        // It parks only when nothing is buffered, since the watch sees only the descriptor, and
        // never while stopping.
        if (!expired && mayPark && io == CRpcSocket::Io::TimedOut && socket.Buffered() == 0 && !stopping_.load()) {
            association.ReleaseMemory();
            socket.ReleaseReadBuffer();
            const int leftMs = firstMs < 0 ? firstMs : firstMs - kQuietMs;
            const auto now = CRpcIdleWatch::Clock::now();
            auto deadline = leftMs < 0 ? CRpcIdleWatch::Clock::time_point::max()
                                       : now + std::chrono::milliseconds(leftMs);
            // since is set kQuietMs back, to when the silence began, so eviction ranks the
            // connection by how long it has really been quiet. Once parked, this thread returns
            // and the watch dispatches the next read.
            if (Park(connection, now - std::chrono::milliseconds(kQuietMs), deadline)) {
                RpcTrimFreedMemory(false);
                return;
            }
            // When the watch refuses, this thread waits out the remaining time itself.
            io = socket.ReadPdu(limits_.maxRecvFragment, leftMs, pduMs, h, check, pdu);
        }
        // A stop, an eviction or a timeout with nothing pending ends the connection with a
        // shutdown PDU when bound. Other read failures end it without one.
        if (stopping_.load() || connection->evicted.load() ||
            (io == CRpcSocket::Io::TimedOut && !association.HasPendingCalls())) {
            if (association.IsBound())
                association.SendShutdown();
            break;
        }
        if (io != CRpcSocket::Io::Ok)
            break;
        // A bad header is handed to the association to answer, and then the connection closes.
        if (check != rpc::HeaderCheck::Ok) {
            association.OnBadHeader(h, check);
            break;
        }
        CRpcAssociation::Next next = association.OnPdu(h, pdu);
        // The PDU is consumed only after OnPdu has used pdu.
        socket.ConsumePdu();
        if (next == CRpcAssociation::Next::Close)
            break;
        socket.SetReadBufferSize(association.ReceivingLargeRequest() ? kLargeReadBuffer : kNormalReadBuffer);
    }
    // What the connection held of the request budget goes back as it ends.
    connection->association.reset();
    std::lock_guard lock(mutex_);
    EndConnection(connection);
}

CRpcServer::CRpcServer() : impl_(std::make_unique<Impl>()) {}

CRpcServer::~CRpcServer() = default;

// New connection limits apply from the next Admit, and new byte limits go to the budget. Serve
// reads the timeouts from limits_ each time it starts.
void CRpcServer::SetLimits(const RpcServerLimits& limits)
{
    impl_->limits_ = limits;
    impl_->slots_.SetLimits(limits.maxConnections, limits.maxConnectionsPerPeer);
    impl_->budget_.SetLimits(limits.maxRequestBytesInFlight, limits.maxRequestBytesPerPeer);
}

void CRpcServer::SetCallThreadStartHook(std::function<void()> hook)
{
    impl_->hook_ = std::move(hook);
}

void CRpcServer::SetExceptionFilter(CRpcCallGate::ExceptionFilter filter)
{
    impl_->gate_.SetExceptionFilter(std::move(filter));
}

RPC_STATUS CRpcServer::RegisterEndpoint(int port, unsigned maxCalls, int* boundPort, const std::string& address)
{
    return impl_->RegisterEndpoint(port, maxCalls, boundPort, address);
}

RPC_STATUS CRpcServer::RegisterInterface(const RpcInterfaceDefinition& definition)
{
    return impl_->registry_.Register(definition);
}

RPC_STATUS CRpcServer::UnregisterInterface(const GUID& uuid, USHORT major, USHORT minor, bool waitForCalls)
{
    return impl_->registry_.Unregister(uuid, major, minor, waitForCalls);
}

RPC_STATUS CRpcServer::Listen(unsigned minThreads, unsigned maxCalls, bool dontWait)
{
    return impl_->Listen(minThreads, maxCalls, dontWait);
}

RPC_STATUS CRpcServer::StopListening()
{
    return impl_->StopListening();
}

RPC_STATUS CRpcServer::WaitListen()
{
    return impl_->WaitListen();
}

RPC_STATUS CRpcServer::InquireBindings(std::vector<std::string>& bindings) const
{
    bindings.clear();
    // The buffer starts as "localhost" with the rest zeroed, and gethostname is given one byte
    // less, so the text stays terminated even when truncated. Endpoints on every address are shown
    // under this host name.
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    std::lock_guard lock(impl_->mutex_);
    for (const Impl::Endpoint& e : impl_->endpoints_)
        bindings.push_back("ncacn_ip_tcp:" + (e.address.empty() ? std::string(host) : e.address) + "[" +
                           std::to_string(e.port) + "]");
    return bindings.empty() ? RPC_S_NO_BINDINGS : RPC_S_OK;
}

bool CRpcServer::IsListening() const
{
    std::lock_guard lock(impl_->mutex_);
    return impl_->listening_;
}

unsigned CRpcServer::ActiveCalls() const
{
    return impl_->gate_.ActiveCalls();
}

size_t CRpcServer::ConnectionCount() const
{
    std::lock_guard lock(impl_->mutex_);
    return impl_->connections_.size();
}

size_t CRpcServer::QuietConnectionCount() const
{
    std::lock_guard lock(impl_->mutex_);
    // This counts the connections parked in the idle watch; it is 0 before the first Listen
    // creates the watch.
    return impl_->idleWatch_ ? impl_->idleWatch_->Count() : 0;
}
