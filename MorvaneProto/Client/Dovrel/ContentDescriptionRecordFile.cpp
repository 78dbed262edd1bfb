#include "MorvaneProto/Client/Dovrel/ContentDescriptionRecordFile.h"

#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <cryptopp/sha.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Zarn {

namespace {

void DigestOf(const CMallocedBlock& mb, uint8_t* pu8Digest)
{
    if (mb.GetSize() == 0)
    {
        std::memset(pu8Digest, 0, CryptoPP::SHA1::DIGESTSIZE);
        return;
    }
    CryptoPP::SHA1().CalculateDigest(pu8Digest, mb.GetBlock(), mb.GetSize());
}

} // namespace

const char* const CContentDescriptionRecordFile::s_szFileName = "ContentDescriptionRecord.blob";

CContentDescriptionRecordFile& CContentDescriptionRecordFile::GetInstance()
{
    static CContentDescriptionRecordFile s_Instance(GetClientFolder());
    return s_Instance;
}

CContentDescriptionRecordFile::CContentDescriptionRecordFile(const std::string& sFolder)
    : m_sPath(sFolder + "\\" + s_szFileName), m_mbRecord(0, nullptr)
{
    static_assert(sizeof m_au8Digest == CryptoPP::SHA1::DIGESTSIZE, "SHA-1 digest size");
    ReadRecordFile(m_sPath, cuMaxFileSize, m_mbRecord);
    DigestOf(m_mbRecord, m_au8Digest);
}

CContentDescriptionRecord CContentDescriptionRecordFile::GetLatestRecord()
{
    // The exchange gets its own copy of the digest: it may run on after a Cancel, while this
    // object goes on serving. A block left empty is the server's "nothing new".
    std::array<uint8_t, CryptoPP::SHA1::DIGESTSIZE> Digest;
    std::memcpy(Digest.data(), m_au8Digest, Digest.size());
    CMallocedBlock mbReceived(0, nullptr);
    CAuthServerWait::FetchRecord(
        "Updating the list of applications",
        [Digest](CMallocedBlock* pmb) { ASGetSerializedBlob(Digest.data(), pmb); }, &mbReceived);
    if (mbReceived.GetSize() != 0)
    {
        // A record that fails its checks is neither kept nor written: the copy held and its
        // file stay, and the caller gets the record's exception.
        {
            CContentDescriptionRecord check(mbReceived.GetBlock(), mbReceived.GetSize());
        }
        try
        {
            WriteRecordFile(m_sPath, mbReceived.GetBlock(), mbReceived.GetSize());
        }
        catch (const common::CErrorCodeException&)
        {
            // The record in memory serves all the same; the next start asks the server again.
        }
        m_mbRecord.Swap(mbReceived);
        DigestOf(m_mbRecord, m_au8Digest);
    }
    return CContentDescriptionRecord(m_mbRecord.GetBlock(), m_mbRecord.GetSize());
}

uint32_t CContentDescriptionRecordFile::AskCurrentVersionId(uint32_t uAppId)
{
    // No digest matches an empty record's: the server answers with the whole current one.
    const uint8_t au8NoDigest[CryptoPP::SHA1::DIGESTSIZE] = {};
    CMallocedBlock mbReceived(0, nullptr);
    if (!ASGetSerializedBlob(au8NoDigest, &mbReceived))
        throw std::runtime_error("The server sent no content description record");
    CContentDescriptionRecord record(mbReceived.GetBlock(), mbReceived.GetSize());
    CAllAppsRecord allApps(&record);
    uint32_t uSize = 0;
    if (allApps.GetFieldData(uAppId, &uSize) == nullptr)
        throw std::runtime_error("The server no longer offers application " + std::to_string(uAppId));
    CAppRecord app(uAppId, &allApps);
    return app.GetCurVersionId();
}

} // namespace Zarn
