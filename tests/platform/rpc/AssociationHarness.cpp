/*
 * Puts a CRpcAssociation behind an in-memory send callback that appends every gathered piece to
 * sent_, so tests feed PDUs one at a time and read back exactly what would have gone on the wire.
 * The constructor registers one interface with six operations: plain replies, echoes, and reply
 * bodies spliced from separate blocks or pulled from a source while sending. Feed checks each
 * header the way a transport would before handing the PDU on. Sent splits the collected bytes into
 * PDUs and empties the buffer, so each call returns only output since the previous one.
 * BindProduct binds that interface and comes first in request tests.
 */
#include "AssociationHarness.h"

#include "TestRpcServer.h"

#include "platform/rpc/RemoteInvokeNdr.h"

#include <sys/uio.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

namespace rpctest {

CAssociationHarness::CAssociationHarness(const RpcServerLimits& limits, CRpcRequestBudget* budget)
    : limits_(limits), info_{34347, "127.0.0.1", "127.0.0.1", 50000, "ncacn_ip_tcp:127.0.0.1[34347]", "127.0.0.0/8"},
      association_(registry_, gate_, limits_, info_, [this](const iovec* pieces, int count) {
          for (int i = 0; i < count; ++i) {
              const BYTE* p = static_cast<const BYTE*>(pieces[i].iov_base);
              sent_.insert(sent_.end(), p, p + pieces[i].iov_len);
          }
          // Every piece is recorded even when the send is then reported failed; once fail_ is set,
          // the association answers by closing, as the tests show.
          return !fail_;
      }, budget)
{
    auto version = [](CRpcCall& call) {
        // Opnum 0 replies with version 5 and ignores the request body.
        NdrMarshalGetVersionReply(call.Reply(), 5);
        return RPC_S_OK;
    };
    auto echo = [](CRpcCall& call) {
        call.Reply().Append(call.Request().data(), call.Request().size());
        return RPC_S_OK;
    };
    // Echoes the request with its middle sent from a block of its own; the
    // reply buffer holds 0xEE there, which must never be sent.
    auto spliced = [](CRpcCall& call) {
        const size_t size = call.Request().size();
        call.Reply().Append(call.Request().data(), size);
        // For a 5000-byte request, bytes 1250 to 3749 come from this block; the extra byte keeps
        // the block from being empty when size is under 2.
        auto middle = std::make_unique<BYTE[]>(size / 2 + 1);
        std::memcpy(middle.get(), call.Request().data() + size / 4, size / 2);
        std::memset(call.Reply().Data() + size / 4, 0xEE, size / 2);
        return call.SpliceReply(size / 4, std::move(middle), size / 2) ? RPC_S_OK : RPC_S_CALL_FAILED;
    };
    // Splices, then fails: a fault, and the block is freed.
    auto splicedFailure = [](CRpcCall& call) {
        call.Reply().Append(call.Request().data(), call.Request().size());
        // The splice result is ignored; the returned status alone makes the call a fault.
        call.SpliceReply(0, std::make_unique<BYTE[]>(call.Request().size()), call.Request().size());
        return RPC_S_OUT_OF_MEMORY;
    };
    // Splices, then empties the buffer behind the call's back.
    auto splicedThenCleared = [](CRpcCall& call) {
        call.Reply().Append(call.Request().data(), call.Request().size());
        call.SpliceReply(0, std::make_unique<BYTE[]>(call.Request().size()), call.Request().size());
        // After Clear the spliced range no longer lies inside the reply, which the tests expect to
        // end as a fault.
        call.Reply().Clear();
        return RPC_S_OK;
    };
    auto sourced = [this](CRpcCall& call) {
        if (call.Request().size() < 4)
            return RPC_S_CALL_FAILED;
        // The reply length is read little-endian from the first four request bytes, so bytes 00 00
        // 30 00 ask for 3 << 20 = 3145728 bytes.
        const size_t size = size_t(call.Request()[0]) | size_t(call.Request()[1]) << 8 |
                            size_t(call.Request()[2]) << 16 | size_t(call.Request()[3]) << 24;
        call.Reply().Resize(size);
        std::memset(call.Reply().Data(), 0xEE, size);
        // The deleter only counts, so sourcesReleased goes up once when the last copy of the
        // source is destroyed, and the int itself is never freed.
        std::shared_ptr<int> released(&sourcesReleased, [](int* count) { ++*count; });
        auto source = [this, released](size_t offset, BYTE* to, size_t length) {
            // Reading past sourceLimit fails, which stands for a source that ends before the reply
            // does.
            if (offset + length > sourceLimit)
                return false;
            for (size_t i = 0; i < length; ++i)
                to[i] = SourcedByte(offset + i);
            return true;
        };
        return call.SpliceReply(0, source, size) ? RPC_S_OK : RPC_S_CALL_FAILED;
    };
    // List order gives opnums 0 to 5; serving version 5.2 lets binds for minor 0 to 2 through and
    // turns away minor 3.
    registry_.Register({kInterface50, 5, 2, {version, echo, spliced, splicedFailure, splicedThenCleared, sourced}});
}

CRpcAssociation::Next CAssociationHarness::Feed(const Bytes& pdu)
{
    rpc::PduHeader h = rpc::DecodeHeader(pdu.data());
    rpc::HeaderCheck check = rpc::CheckHeader(h, limits_.maxRecvFragment);
    // A header that passes CheckHeader is still refused when the PDU's actual size differs from
    // its fragment length.
    if (check != rpc::HeaderCheck::Ok || pdu.size() != h.fragLength) {
        association_.OnBadHeader(h, check);
        return CRpcAssociation::Next::Close;
    }
    return association_.OnPdu(h, pdu);
}

std::vector<Bytes> CAssociationHarness::Sent()
{
    std::vector<Bytes> out = SplitPdus(sent_);
    sent_.clear();
    return out;
}

void CAssociationHarness::BindProduct()
{
    // A failed ASSERT here leaves only BindProduct, so the calling test goes on unless it checks
    // for fatal failures itself.
    ASSERT_EQ(Feed(SimpleBind(kInterface50, 5, 0)), CRpcAssociation::Next::Continue);
    ASSERT_EQ(Sent().size(), 1u);
}

} // namespace rpctest
