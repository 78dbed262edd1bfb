// User and content tickets: the client's proof of a logon, in the Kerberos manner.
//
// The user ticket comes from the logon; it names the account and the user, records the
// client's two addresses, and carries the AES session key, the validity period and a part only
// the server can read. A content ticket adds the application and the content server it is for.
// Both are immutable once built and are shared through counted handles; the last holder
// deletes the ticket.
//
// Tickets built from values are not checked until they are serialised; tickets read from an
// image are checked before the constructor returns.
#pragma once

#include "MorvaneProto/Common/Inc/RecordFields.h"

#include <cstdint>
#include <string>

namespace Zarn {

typedef uint8_t aesSessionKey_t[16];

class CClientAuthenticationTicket : public common::CMultiFieldBlob
{
public:
    // The content ticket throws this one too.
    ZARN_RECORD_VALIDATE_FIELDS_EXCEPTION

    enum EFieldId : uint32_t
    {
        eVersionNum = 0,
        eUniqueAccountName = 1,
        eAccountUserName = 2,
        eClientExternalIPAddr = 3,
        eClientLocalIPAddr = 4,
        eClientToServerAESSessionKey = 5,
        eTicketCreationTime = 6,
        eTicketValidUntilTime = 7,
        eServerReadablePart = 8
    };

    CClientAuthenticationTicket(uint16_t u16VersionNum, const std::string& sUniqueAccountName,
                                const std::string& sAccountUserName, uint32_t u32ClientExternalIPAddr,
                                uint32_t u32ClientLocalIPAddr, const uint8_t* pClientToServerAESSessionKey,
                                BSL::CTime TicketCreationTime, BSL::CTime TicketValidUntilTime,
                                uint16_t u16SizeOfServerReadablePart, const uint8_t* pServerReadablePart,
                                uint32_t uIndexReserve);
    CClientAuthenticationTicket(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized,
                                uint32_t uSizeOfSerialized, uint32_t uIndexReserve);
    ~CClientAuthenticationTicket() override;

    const uint8_t* GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion) override;
    // Tolerates fields with ids above the ticket's own, so a content ticket passes as a user
    // ticket.
    virtual void ValidateFields();

    std::string GetUniqueAccountName() { return GetFieldDataAsCStringById(eUniqueAccountName); }
    std::string GetAccountUserName() { return GetFieldDataAsCStringById(eAccountUserName); }
    uint32_t GetClientExternalIPAddr() { return GetU32(eClientExternalIPAddr); }
    uint32_t GetClientLocalIPAddr() { return GetU32(eClientLocalIPAddr); }
    // The 16 bytes inside the ticket (a zero key after a reported fault, never a shorter field).
    const uint8_t* GetClientToServerAESSessionKey();
    BSL::CTime GetTicketValidUntilTime();
    const uint8_t* GetServerReadablePart(uint16_t* pReceiveSizeOfServerReadablePart);

protected:
    uint32_t GetU32(uint32_t uFieldId);
};

class CClientContentTicket : public CClientAuthenticationTicket
{
public:
    enum EContentFieldId : uint32_t
    {
        eAppId = 9,
        eContentServerIPAddr = 10,
        eContentServerListeningOnPort = 11
    };

    CClientContentTicket(uint16_t u16VersionNum, const std::string& sUniqueAccountName,
                         const std::string& sAccountUserName, uint32_t u32ClientExternalIPAddr,
                         uint32_t u32ClientLocalIPAddr, const uint8_t* pClientToServerAESSessionKey,
                         BSL::CTime TicketCreationTime, BSL::CTime TicketValidUntilTime,
                         uint16_t u16SizeOfServerReadablePart, const uint8_t* pServerReadablePart, uint32_t u32AppId,
                         uint32_t u32ContentServerIPAddr, uint16_t u16ContentServerListeningOnPort);
    CClientContentTicket(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized, uint32_t uSizeOfSerialized,
                         uint32_t uIndexReserve);
    ~CClientContentTicket() override;

    // No field beyond the content ticket's own is accepted.
    void ValidateFields() override;

    uint32_t GetContentServerIPAddr() { return GetU32(eContentServerIPAddr); }
    uint16_t GetContentServerListeningOnPort();
};

} // namespace Zarn
