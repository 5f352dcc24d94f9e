/*
 * Counts slots per host and in all, and keeps the quiet slots in two time-ordered sets: one for
 * their host and one for the whole table. Admit counts a new slot and, past a limit, releases the
 * oldest quiet slot of that scope. Quiet and Busy move a slot into and out of both sets, and
 * Release uncounts it.
 */
#include "platform/rpc/RpcConnectionSlots.h"

void CRpcConnectionSlots::SetLimits(size_t total, size_t perHost)
{
    total_ = total;
    perHost_ = perHost;
}

bool CRpcConnectionSlots::Admit(Slot& slot, const std::string& host, Slot** evicted)
{
    auto [at, added] = hosts_.try_emplace(host);
    Host& mine = at->second;
    if (added)
        mine.name = &at->first;
    // Counted first, so that its host stays while it makes room; room made
    // on the host is made in the table too.
    ++mine.count;
    ++count_;
    *evicted = mine.count > perHost_ ? Evict(mine.quiet) : count_ > total_ ? Evict(quiet_) : nullptr;
    if (mine.count > perHost_ || count_ > total_) {
        --count_;
        if (--mine.count == 0)
            hosts_.erase(at);
        return false;
    }
    slot.host_ = &mine;
    slot.quiet_ = false;
    return true;
}

CRpcConnectionSlots::Slot* CRpcConnectionSlots::Evict(const Order& order)
{
    if (order.empty())
        return nullptr;
    Slot* oldest = order.begin()->second;
    Release(*oldest);
    return oldest;
}

void CRpcConnectionSlots::Quiet(Slot& slot, Clock::time_point since)
{
    if (slot.host_ == nullptr || slot.quiet_)
        return;
    slot.quiet_ = true;
    slot.since_ = since;
    slot.host_->quiet.emplace(since, &slot);
    quiet_.emplace(since, &slot);
}

void CRpcConnectionSlots::Busy(Slot& slot)
{
    if (slot.host_ == nullptr || !slot.quiet_)
        return;
    slot.quiet_ = false;
    slot.host_->quiet.erase({slot.since_, &slot});
    quiet_.erase({slot.since_, &slot});
}

void CRpcConnectionSlots::Release(Slot& slot)
{
    if (slot.host_ == nullptr)
        return;
    Busy(slot);
    Host* host = std::exchange(slot.host_, nullptr);
    --count_;
    // name points into the key that the erase destroys, so the entry is found before it is erased.
    if (--host->count == 0)
        hosts_.erase(hosts_.find(*host->name));
}
