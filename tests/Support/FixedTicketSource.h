#pragma once

// A ticket source for tests and benchmarks that talk to the project's content server: it hands out
// one ticket image as often as it is asked, so every connection logs on with the same ticket.

#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "Peer/ContentServerPeer.h"
#include "Support/RecordBuilders.h"

#include <cstdint>
#include <string>

namespace testtickets {

class CFixedTicketSource : public Zarn::IContentTicketSource
{
public:
    // The connection names its user before it asks for a ticket; sUserName is what the source
    // answers until then.
    explicit CFixedTicketSource(const std::string& sImage, const std::string& sUserName = std::string())
        : m_sImage(sImage), m_sUser(sUserName)
    {
    }
    bool SetUser(const std::string& sUserName) override
    {
        m_sUser = sUserName;
        return true;
    }
    std::string GetUserName() override { return m_sUser; }
    void BeginAccess(uint32_t) override {}
    CThreadSafeRefCountedPtr<Zarn::CClientContentTicket> GetCurrentTicket(uint32_t) override
    {
        return CThreadSafeRefCountedPtr<Zarn::CClientContentTicket>(new Zarn::CClientContentTicket(
            common::CMultiFieldBlob::eCopyImmediately, reinterpret_cast<const uint8_t*>(m_sImage.data()),
            static_cast<uint32_t>(m_sImage.size()), 12));
    }
    void DiscardTicket(uint32_t) override {}
    void EndAccess(uint32_t) override {}

private:
    std::string m_sImage;
    std::string m_sUser;
};

// Issues the sample content ticket for uAppId to a started loopback peer, pointing at that peer,
// and returns its image for a CFixedTicketSource.
inline std::string IssueLoopbackTicket(tavonpeer::CContentServerPeer& Peer, uint32_t uAppId)
{
    recordbuilders::STicket Ticket = recordbuilders::SampleContentTicket();
    Ticket.u32AppId = uAppId;
    Ticket.u32ContentServerIPAddr = tavonpeer::CContentServerPeer::LoopbackAddr();
    Ticket.u16ContentServerPort = Peer.GetPort();
    tavonpeer::SIssuedTicket Issued;
    Issued.sServerReadablePart = Ticket.sServerReadablePart;
    Issued.sSessionKey = Ticket.sSessionKey;
    Issued.sAccountName = Ticket.sAccountName;
    Issued.sUserName = Ticket.sUserName;
    Issued.u32ClientExternalIPAddr = Ticket.u32ClientExternalIPAddr;
    Issued.u32ClientLocalIPAddr = Ticket.u32ClientLocalIPAddr;
    Peer.IssueTicket(Issued);
    return recordbuilders::BuildTicket(Ticket);
}

} // namespace testtickets
