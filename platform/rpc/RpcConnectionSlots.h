#pragma once
// The server's connection limits, all connections and those of one host (see
// RpcPeerHost), with the quiet connections in the order they fell silent. A
// connection beyond a limit takes the slot of the one quiet longest in that
// limit's scope, so that whoever holds every slot and says nothing cannot
// keep anyone else out; only when every connection in scope has work in
// flight is the new one refused. Each step costs a logarithm of the count.
// Not thread-safe: the server calls it under its own lock.

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

class CRpcConnectionSlots {
    struct Host;

public:
    using Clock = std::chrono::steady_clock;

    // What a connection is to the table; a server's connection derives from it.
    class Slot {
    private:
        friend class CRpcConnectionSlots;
        Host* host_ = nullptr;  // null while it holds no slot
        bool quiet_ = false;
        Clock::time_point since_{};
    };

    CRpcConnectionSlots(size_t total, size_t perHost) : total_(total), perHost_(perHost) {}
    CRpcConnectionSlots(const CRpcConnectionSlots&) = delete;
    CRpcConnectionSlots& operator=(const CRpcConnectionSlots&) = delete;

    void SetLimits(size_t total, size_t perHost);

    // Gives the slot a place for a connection from host. When that would
    // pass a limit, the connection quiet longest in its scope gives up its
    // place and comes back in *evicted, to be closed; when none there is
    // quiet, the result is false.
    bool Admit(Slot& slot, const std::string& host, Slot** evicted);
    // The connection fell silent at since, with nothing in flight; or has
    // work again. Nothing for a slot without a place.
    void Quiet(Slot& slot, Clock::time_point since);
    void Busy(Slot& slot);
    void Release(Slot& slot);

private:
    using Order = std::set<std::pair<Clock::time_point, Slot*>>;
    struct Host {
        const std::string* name = nullptr;  // its key in hosts_
        size_t count = 0;
        Order quiet;
    };

    // The longest quiet of the order, without its place; null for none.
    Slot* Evict(const Order& order);

    size_t total_;
    size_t perHost_;
    size_t count_ = 0;
    std::unordered_map<std::string, Host> hosts_;
    Order quiet_;
};
