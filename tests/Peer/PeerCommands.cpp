// The authentication server's commands as the peer serves them. Requests are checked against
// the protocol's layout by offset; answers are built with the project's message buffer.
#include "Peer/Peer.h"
#include "Peer/PeerAccounts.h"

#include "Common/Network/WSABUFWrapper.h"

namespace tavonpeer {

namespace {

Bytes TakeMessage(CWSABUFWrapper& wrapper)
{
    const uint32_t uSize = wrapper.GetCurrentAppendOfst();
    Bytes vecMessage;
    if (uSize != 0)
    {
        const uint8_t* p = wrapper.GetPtrFromOffset(0);
        vecMessage.assign(p, p + uSize);
    }
    wrapper.Reset();
    return vecMessage;
}

// Command 0, the client version the server requires. Request: 00 01 00 (length 1, command 0).
// Answer: the 32-byte version block as it is.
bool RequiredClientVersion(CSession& session, const Bytes& vecBody)
{
    session.Expect("command 0 request", session.Record().vecRequest, 0, HexBytes("00 01 00"));
    CWSABUFWrapper wrapper(32, 1);
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        wrapper.AppendData(session.State().au8RequiredClientVersion, sizeof(session.State().au8RequiredClientVersion));
    }
    return session.Answer(eAtReply, TakeMessage(wrapper));
}

} // namespace

void AddAuthenticationServerCommands(CCommandTable& table)
{
    table.Add(0, &RequiredClientVersion);
    AddAccountCommands(table);
}

} // namespace tavonpeer
