/*
 * Builds, checks and reads login tickets kept as blobs of numbered fields. A ticket is made either
 * from separate values, which become fields through AddFields, or from serialized bytes, which are
 * validated before the constructor finishes. The content ticket extends the authentication ticket:
 * the base writes and checks its nine fields, then the derived class adds and checks three more in
 * the same blob. Validation throws CValidateFieldsException and runs again before a serialized
 * image is handed out. The getters look fields up by id and, when one is missing or has a wrong
 * size, report it and return a zero value or nothing.
 */
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"

#include <cstring>
#include <vector>

namespace Zarn {

using namespace recordfields;

namespace {

typedef common::CMultiFieldBlob::CFieldValue CFieldValue;

// The part goes back to the server behind a 16-bit length, so a longer one could not be sent
// whole.
const uint32_t cuMaxSizeOfServerReadablePart = 0xFFFF;

// Has the full size of a key, so code that reads sizeof(aesSessionKey_t) bytes stays within bounds
// when there is no key field or pointer to read from.
const uint8_t sc_ZeroSessionKey[sizeof(aesSessionKey_t)] = {};

// Passes a failed condition to the assert dispatcher. Callers still handle the failed case
// themselves afterwards, so none of them relies on this call to stop the program.
void ReportUnless(bool bHolds, const char* szExpression, uint32_t u32Line)
{
    if (!bHolds)
        common::CAssertDispatcher::GetInstance().DebugAssert(szExpression, TAVON_ASSERT_FILE, u32Line);
}

const uint8_t sc_EmptyText[1] = {0};

// Text is stored with its terminating NUL, also when it is empty.
CFieldValue TextField(uint32_t uFieldId, const std::string& sText)
{
    // The one-byte array only gives the constructor something valid to point at; the assignment
    // that follows puts the real text in its place.
    CFieldValue field(uFieldId, 1, sc_EmptyText);
    field.m_sFieldData = sText;
    return field;
}

// A field whose size was checked where the ticket was built or read; a missing or resized one
// is reported and read as zero.
template <class TExtractedFieldData>
TExtractedFieldData ExtractField(common::CMultiFieldBlob& ticket, uint32_t uFieldId)
{
    uint32_t uSizeOfFieldData = 0;
    const uint8_t* pFieldData = ticket.GetFieldData(uFieldId, &uSizeOfFieldData);
    ReportUnless(pFieldData != nullptr, "pFieldData", __LINE__);
    // Nothing can be copied from a missing field, so this returns a value-initialized result,
    // which is 0 for the integer types used here.
    if (!pFieldData)
        return TExtractedFieldData();
    ReportUnless(uSizeOfFieldData == sizeof(TExtractedFieldData), "uSizeOfFieldData == sizeof( ExtractedFieldData )",
                 __LINE__);
    TExtractedFieldData value = TExtractedFieldData();
    // Copied byte by byte because field data inside a blob need not be aligned for the type. A
    // size mismatch skips the copy: a 2-byte field read as uint32_t gives 0, not two bytes of the
    // value and two of its neighbour.
    if (uSizeOfFieldData == sizeof(TExtractedFieldData))
        std::memcpy(&value, pFieldData, sizeof(TExtractedFieldData));
    return value;
}

} // namespace

// Collects the nine base fields in a vector and adds them in one AddFields call. Numbers are
// stored as their bytes lie in memory, so the getters must read them back with the same width.
CClientAuthenticationTicket::CClientAuthenticationTicket(
    uint16_t u16VersionNum, const std::string& sUniqueAccountName, const std::string& sAccountUserName,
    uint32_t u32ClientExternalIPAddr, uint32_t u32ClientLocalIPAddr, const uint8_t* pClientToServerAESSessionKey,
    BSL::CTime TicketCreationTime, BSL::CTime TicketValidUntilTime, uint16_t u16SizeOfServerReadablePart,
    const uint8_t* pServerReadablePart, uint32_t uIndexReserve)
    : CMultiFieldBlob(uIndexReserve, 0)
{
    ASSERT_PRE_CONDITION("Valid pClientToServerAESSessionKey", pClientToServerAESSessionKey);
    // A null pointer is accepted only together with a size of 0.
    ASSERT_PRE_CONDITION("Valid pServerReadablePart", pServerReadablePart || u16SizeOfServerReadablePart == 0);
    const uint8_t* pKey = pClientToServerAESSessionKey ? pClientToServerAESSessionKey : sc_ZeroSessionKey;
    // Kept in named locals because the fields are built from their addresses; the locals live
    // until after AddFields has run. GetTicketValidUntilTime reverses the conversion from
    // microseconds.
    const uint64_t u64Created = static_cast<uint64_t>(TicketCreationTime.GetMicroseconds());
    const uint64_t u64ValidUntil = static_cast<uint64_t>(TicketValidUntilTime.GetMicroseconds());
    std::vector<CFieldValue> vecFields;
    vecFields.push_back(CFieldValue(eVersionNum, 2, reinterpret_cast<const uint8_t*>(&u16VersionNum)));
    vecFields.push_back(TextField(eUniqueAccountName, sUniqueAccountName));
    vecFields.push_back(TextField(eAccountUserName, sAccountUserName));
    vecFields.push_back(CFieldValue(eClientExternalIPAddr, 4, reinterpret_cast<const uint8_t*>(&u32ClientExternalIPAddr)));
    vecFields.push_back(CFieldValue(eClientLocalIPAddr, 4, reinterpret_cast<const uint8_t*>(&u32ClientLocalIPAddr)));
    vecFields.push_back(CFieldValue(eClientToServerAESSessionKey, sizeof(aesSessionKey_t), pKey));
    vecFields.push_back(CFieldValue(eTicketCreationTime, 8, reinterpret_cast<const uint8_t*>(&u64Created)));
    vecFields.push_back(CFieldValue(eTicketValidUntilTime, 8, reinterpret_cast<const uint8_t*>(&u64ValidUntil)));
    // With a null pointer the size is forced to 0, whatever the caller passed, so nothing is read
    // through it. Such a ticket can be built, but ValidateFields refuses an empty part, so
    // GetSerializedVersion throws for it.
    vecFields.push_back(CFieldValue(eServerReadablePart, pServerReadablePart ? u16SizeOfServerReadablePart : 0,
                                    pServerReadablePart));
    AddFields(vecFields, 0);
}

CClientAuthenticationTicket::CClientAuthenticationTicket(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized,
                                                         uint32_t uSizeOfSerialized, uint32_t uIndexReserve)
    : CMultiFieldBlob(eMemoryOwnership, pSerialized, uSizeOfSerialized, uIndexReserve, 0, nullptr)
{
    // While this constructor runs the object is not yet a content ticket, so only the base fields
    // can be checked here. CClientContentTicket checks its own after this returns. A throw here
    // means no ticket is created.
    CClientAuthenticationTicket::ValidateFields();
}

CClientAuthenticationTicket::~CClientAuthenticationTicket()
{
}

const uint8_t* CClientAuthenticationTicket::GetSerializedVersion(uint32_t* pReturnSizeOfSerializedVersion)
{
    ASSERT_PRE_CONDITION("Valid pReturnSizeOfSerializedVersion", pReturnSizeOfSerializedVersion);
    // After the report there is nowhere to put the size: hand out no image.
    if (!pReturnSizeOfSerializedVersion)
        return nullptr;
    // A ticket built from separate values is not validated by its constructor, so this is where
    // its fields are first checked. It must come before the image is handed out: a bad field
    // throws and the caller gets no bytes.
    ValidateFields();
    Invariant();
    return CMultiFieldBlob::GetSerializedVersion(pReturnSizeOfSerializedVersion);
}

// Walks the fields once, checking the size or text form of each id it knows and counting those
// that pass. The first bad field throws, so the count is compared only when every known field was
// well formed.
void CClientAuthenticationTicket::ValidateFields()
{
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        switch (it.GetNumericFieldName())
        {
        case eVersionNum:
            RequireSize<CValidateFieldsException>(it, 2, "Bad eVersionNum field CClientAuthenticationTicket");
            break;
        case eUniqueAccountName:
            RequireText<CValidateFieldsException>(it, "Bad eUniqueAccountName field CClientAuthenticationTicket");
            break;
        case eAccountUserName:
            RequireText<CValidateFieldsException>(it, "Bad eAccountUserName field CClientAuthenticationTicket");
            break;
        case eClientExternalIPAddr:
            RequireSize<CValidateFieldsException>(it, 4, "Bad eClientExternalIPAddr field in CClientAuthenticationTicket");
            break;
        case eClientLocalIPAddr:
            RequireSize<CValidateFieldsException>(it, 4, "Bad eClientLocalIPAddr field in CClientAuthenticationTicket");
            break;
        case eClientToServerAESSessionKey:
            RequireSize<CValidateFieldsException>(it, sizeof(aesSessionKey_t),
                                                  "Bad eClientToServerAESSessionKey field in CClientAuthenticationTicket");
            break;
        case eTicketCreationTime:
            RequireSize<CValidateFieldsException>(it, 8, "Bad eTicketCreationTime field CClientAuthenticationTicket");
            break;
        case eTicketValidUntilTime:
            RequireSize<CValidateFieldsException>(it, 8, "Bad TicketValidUntilTime field in CClientAuthenticationTicket");
            break;
        case eServerReadablePart:
        {
            const uint32_t uSize = it.GetSizeOfFieldData();
            // The part must hold something and fit the 16-bit length: sizes 1 to 65535 pass, while
            // 0 and 65536 throw.
            if (uSize == 0 || uSize > cuMaxSizeOfServerReadablePart)
                throw CValidateFieldsException("Bad ServerReadablePart field in CClientAuthenticationTicket");
            break;
        }
        default:
            // Inside the switch this continues the for loop, so an unknown id skips the count
            // below. Unknown ids must not throw here, because a content ticket's three extra
            // fields pass through this same loop.
            continue;
        }
        ++uCount;
    }
    // The switch knows nine ids, so a ticket with only eight of them is refused. A field added to
    // the base needs a case above, a push_back in the constructor and a higher number here.
    if (uCount < 9)
        throw CValidateFieldsException("Missing field in CClientAuthenticationTicket");
}

// Does not return null: a missing or wrongly sized field is reported and answered with the static
// array. Otherwise the pointer is the one GetFieldData gave, with no copy made, so the caller must
// not free it.
const uint8_t* CClientAuthenticationTicket::GetClientToServerAESSessionKey()
{
    uint32_t uSizeOfFieldData = 0;
    const uint8_t* pFieldData = GetFieldData(eClientToServerAESSessionKey, &uSizeOfFieldData);
    ReportUnless(pFieldData != nullptr, "pFieldData", __LINE__);
    // The size is judged only when the field exists, so a missing field is reported once and not
    // twice.
    ReportUnless(!pFieldData || uSizeOfFieldData == sizeof(aesSessionKey_t),
                 "uSizeOfFieldData == sizeof( aesSessionKey_t )", __LINE__);
    // Callers read 16 bytes whatever the field holds.
    if (!pFieldData || uSizeOfFieldData != sizeof(aesSessionKey_t))
        return sc_ZeroSessionKey;
    return pFieldData;
}

BSL::CTime CClientAuthenticationTicket::GetTicketValidUntilTime()
{
    // Undoes the constructor's cast to uint64_t. A missing or resized field gives the time built
    // from 0 microseconds.
    return BSL::CTime(static_cast<int64_t>(ExtractField<uint64_t>(*this, eTicketValidUntilTime)));
}

// Returns the field's bytes without copying them and their size through the pointer. On failure
// the size is set to 0 and null is returned, so the two outputs agree.
const uint8_t* CClientAuthenticationTicket::GetServerReadablePart(uint16_t* pReceiveSizeOfServerReadablePart)
{
    ASSERT_PRE_CONDITION("Valid pReceiveSizeOfServerReadablePart", pReceiveSizeOfServerReadablePart);
    uint32_t uSizeOfFieldData = 0;
    const uint8_t* pFieldData = GetFieldData(eServerReadablePart, &uSizeOfFieldData);
    ReportUnless(pFieldData != nullptr, "pFieldData", __LINE__);
    // The size starts at 0, so a missing field fails only the report above and passes this one.
    ReportUnless(uSizeOfFieldData <= cuMaxSizeOfServerReadablePart, "uSizeOfFieldData <= 0xFFFF", __LINE__);
    // A size that does not fit is not cut short: the caller gets nothing rather than a part.
    if (!pFieldData || uSizeOfFieldData > cuMaxSizeOfServerReadablePart)
    {
        if (pReceiveSizeOfServerReadablePart)
            *pReceiveSizeOfServerReadablePart = 0;
        return nullptr;
    }
    // The cast cannot lose anything, since sizes above 65535 returned earlier. The pointer is
    // tested again because the precondition report may have let a null through.
    if (pReceiveSizeOfServerReadablePart)
        *pReceiveSizeOfServerReadablePart = static_cast<uint16_t>(uSizeOfFieldData);
    return pFieldData;
}

// Fits only fields stored with 4 bytes, such as the IP addresses. Asking for eVersionNum, which
// has 2, is reported and gives 0.
uint32_t CClientAuthenticationTicket::GetU32(uint32_t uFieldId)
{
    return ExtractField<uint32_t>(*this, uFieldId);
}

// ---------------------------------------------------------------------------------------------

CClientContentTicket::CClientContentTicket(uint16_t u16VersionNum, const std::string& sUniqueAccountName,
                                           const std::string& sAccountUserName, uint32_t u32ClientExternalIPAddr,
                                           uint32_t u32ClientLocalIPAddr, const uint8_t* pClientToServerAESSessionKey,
                                           BSL::CTime TicketCreationTime, BSL::CTime TicketValidUntilTime,
                                           uint16_t u16SizeOfServerReadablePart, const uint8_t* pServerReadablePart,
                                           uint32_t u32AppId, uint32_t u32ContentServerIPAddr,
                                           uint16_t u16ContentServerListeningOnPort)
    : CClientAuthenticationTicket(u16VersionNum, sUniqueAccountName, sAccountUserName, u32ClientExternalIPAddr,
                                  u32ClientLocalIPAddr, pClientToServerAESSessionKey, TicketCreationTime,
                                  TicketValidUntilTime, u16SizeOfServerReadablePart, pServerReadablePart, 12)
{
    // The base constructor has already added its nine fields, and these three bring the blob to
    // 12, the index reserve passed to the base above.
    std::vector<CFieldValue> vecFields;
    vecFields.push_back(CFieldValue(eAppId, 4, reinterpret_cast<const uint8_t*>(&u32AppId)));
    vecFields.push_back(CFieldValue(eContentServerIPAddr, 4, reinterpret_cast<const uint8_t*>(&u32ContentServerIPAddr)));
    vecFields.push_back(CFieldValue(eContentServerListeningOnPort, 2,
                                    reinterpret_cast<const uint8_t*>(&u16ContentServerListeningOnPort)));
    AddFields(vecFields, 0);
}

CClientContentTicket::CClientContentTicket(EMemoryOwnership eMemoryOwnership, const uint8_t* pSerialized,
                                           uint32_t uSizeOfSerialized, uint32_t uIndexReserve)
    : CClientAuthenticationTicket(eMemoryOwnership, pSerialized, uSizeOfSerialized, uIndexReserve)
{
    // The base constructor has checked only its own fields. This call runs those checks again and
    // then the ones for the three content fields, so a plain authentication ticket is refused
    // here.
    CClientContentTicket::ValidateFields();
}

CClientContentTicket::~CClientContentTicket()
{
}

// The base check runs first and throws for a bad base field, so the loop below has to deal only
// with what the content ticket adds.
void CClientContentTicket::ValidateFields()
{
    CClientAuthenticationTicket::ValidateFields();
    uint32_t uCount = 0;
    for (TFieldIter it = begin(); !AtEnd(*this, it); ++it)
    {
        const uint32_t uId = it.GetNumericFieldName();
        // Relies on the numbering of the ids: base fields must not exceed eServerReadablePart and
        // content fields must lie above it. A base field numbered higher would fall to the default
        // case and make every content ticket that carries it fail.
        if (uId <= eServerReadablePart)
            continue;
        switch (uId)
        {
        case eAppId:
            RequireSize<CValidateFieldsException>(it, 4, "Bad AppId field CClientContentTicket");
            break;
        case eContentServerIPAddr:
            RequireSize<CValidateFieldsException>(it, 4, "Bad ContentServerIPAddr field CClientContentTicket");
            break;
        case eContentServerListeningOnPort:
            RequireSize<CValidateFieldsException>(it, 2, "Bad ContentServerListeningOnPort field in CClientContentTicket");
            break;
        default:
            // Stricter than the base, which skips ids it does not know: nothing derives further
            // fields here, so an unknown id above the base range is an error.
            throw CValidateFieldsException("Unknown field in CClientContentTicket");
        }
        ++uCount;
    }
    // The comparison is exact: a ticket with two or with four counted content fields is refused.
    // Adding a content field means changing this 3, the switch and the reserve of 12 together.
    if (uCount != 3)
        throw CValidateFieldsException("Missing field in CClientContentTicket");
}

uint16_t CClientContentTicket::GetContentServerListeningOnPort()
{
    // Read with the same 2-byte width the constructor stored; a missing or resized field is
    // reported and gives port 0.
    return ExtractField<uint16_t>(*this, eContentServerListeningOnPort);
}

} // namespace Zarn
