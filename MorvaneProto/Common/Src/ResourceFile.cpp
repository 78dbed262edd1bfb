/*
 * Reads a list file through the cache in one go and takes it apart line by line into file names
 * with offsets and lengths. GetNext drives it: Load fills the buffer on the first call, ReadLine
 * copies the next line and moves m_uCurPos, and ScanItem splits the line with the help of
 * ScanNumber. The end is remembered only by m_uCurPos standing at m_uSize, so whatever ends the
 * list must move it there. The static ReadLine and ScanItem touch no object state and take their
 * bytes from the caller.
 */
#include "MorvaneProto/Common/Src/ResourceFile.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <cstring>

namespace Zarn {

namespace {

// One set of log contexts for every list file of the process: the loader makes list files
// each time a cache opens, and every registration would add contexts to the log for good.
struct SResourceFileLog
{
    SResourceFileLog()
        : rcpLog(CActivityLog::GetInstance()), pGroup(rcpLog->RegisterGroup("ResourceFile")),
          pLoad(rcpLog->RegisterContext("Load", pGroup)), pGetNext(rcpLog->RegisterContext("GetNext", pGroup)),
          pError(rcpLog->RegisterContext("Error", pGroup))
    {
    }

    CThreadSafeRefCountedPtr<CActivityLog> rcpLog;
    common::CLogGroup* pGroup;
    common::CLogContext* pLoad;
    common::CLogContext* pGetNext;
    common::CLogContext* pError;
};

SResourceFileLog& Log()
{
    static SResourceFileLog s_Log;
    return s_Log;
}

// NUL ends a line too, but ReadLine does not skip it, so the line after it comes out empty and
// ends the list.
bool IsLineEnd(uint8_t u8) { return u8 == 0 || u8 == '\n' || u8 == '\r'; }

// The C library's white space, as its scanf skips it before a number.
bool IsScanSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

enum ENumber { eNumberRead, eNumberAbsent, eNumberBad };

// One "%u" field at *ppsz: white space, an optional sign, decimal digits. Without digits the
// field is absent (the scan stops there, as scanf's does); a sign of minus or a value beyond
// 32 bits is no offset or length of a file.
ENumber ScanNumber(const char** ppsz, uint32_t* puValue)
{
    // Works on a copy: when the number is absent, both *ppsz and *puValue stay as they were and
    // the caller's default holds.
    const char* p = *ppsz;
    while (IsScanSpace(*p))
        ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-')
    {
        bNegative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9')
        return eNumberAbsent;
    uint64_t u64Value = 0;
    bool bTooLarge = false;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        u64Value = u64Value * 10 + static_cast<uint32_t>(*p - '0');
        // Clamping after each digit keeps the product far below the 64-bit limit however many
        // digits follow, while bTooLarge remembers the overflow. 4294967295 is accepted,
        // 4294967296 is not.
        if (u64Value > 0xFFFFFFFFu)
        {
            bTooLarge = true;
            u64Value = 0xFFFFFFFFu;
        }
    }
    *ppsz = p;
    // Minus zero is let through as 0, while "-5" is refused.
    if (bTooLarge || (bNegative && u64Value != 0))
        return eNumberBad;
    *puValue = static_cast<uint32_t>(u64Value);
    return eNumberRead;
}

} // namespace

CResourceFile::CResourceFile()
    : m_uSize(0), m_pu8Contents(nullptr), m_uCurPos(0), m_bLoaded(false), m_pCache(nullptr)
{
}

CResourceFile::CResourceFile(const std::string& sResName, const std::string& sFileName, uint32_t uSize, ICache* pCache)
    : m_sResName(sResName), m_sFileName(sFileName), m_uSize(uSize), m_pu8Contents(nullptr), m_uCurPos(0),
      m_bLoaded(false), m_pCache(pCache)
{
    ASSERT_PRE_CONDITION("NonNullFileName", !sFileName.empty());
    Log();
    // Zero-filled, because Load leaves bytes that did not arrive as they are. For size 0 the array
    // is still a non-null pointer, which tells an empty file from a default-made object.
    m_pu8Contents = new uint8_t[uSize]();
    Invariant();
}

CResourceFile::CResourceFile(const CResourceFile& other)
    : m_sResName(other.m_sResName), m_sFileName(other.m_sFileName), m_uSize(other.m_uSize), m_pu8Contents(nullptr),
      m_uCurPos(other.m_uCurPos), m_bLoaded(other.m_bLoaded), m_pCache(other.m_pCache)
{
    if (other.m_pu8Contents != nullptr)
    {
        m_pu8Contents = new uint8_t[m_uSize];
        memcpy(m_pu8Contents, other.m_pu8Contents, m_uSize);
    }
}

CResourceFile& CResourceFile::operator=(const CResourceFile& other)
{
    if (this != &other)
    {
        // The copy is made before the old buffer is freed, so when its allocation throws this
        // object still has its contents.
        uint8_t* pu8Contents = nullptr;
        if (other.m_pu8Contents != nullptr)
        {
            pu8Contents = new uint8_t[other.m_uSize];
            memcpy(pu8Contents, other.m_pu8Contents, other.m_uSize);
        }
        m_sResName = other.m_sResName;
        m_sFileName = other.m_sFileName;
        delete[] m_pu8Contents;
        m_pu8Contents = pu8Contents;
        m_uSize = other.m_uSize;
        m_uCurPos = other.m_uCurPos;
        m_bLoaded = other.m_bLoaded;
        m_pCache = other.m_pCache;
    }
    return *this;
}

CResourceFile::~CResourceFile()
{
    delete[] m_pu8Contents;
}

void CResourceFile::Invariant() const
{
    // GetNext copies the name with its terminator into a buffer of this size, so 259 characters is
    // the most.
    ASSERT_CLASS_INVARIANT("LegalSizeName", m_sResName.size() < cuNameBufSize);
}

void CResourceFile::Load()
{
    ASSERT_PRE_CONDITION("NonNullCachePtr", m_pCache != nullptr);
    if (m_pCache == nullptr)
        return;
    Log().pLoad->LogFormat("getting %s", m_sFileName.c_str());
    if (m_uSize != 0)
    {
        uint32_t uBytesRead = 0;
        uint32_t uUncachedBytes = 0;
        m_pCache->Read(m_sFileName.c_str(), 0, m_uSize, m_pu8Contents, &uBytesRead, &uUncachedBytes);
        // What did not arrive stays zero, which ends the list there.
        if (uBytesRead < m_uSize)
            Log().pError->LogFormat("%s: read %u of %u bytes; the list ends where the data does",
                                    m_sFileName.c_str(), uBytesRead, m_uSize);
    }
    Log().pLoad->LogFormat("%s received", m_sFileName.c_str());
}

CResourceFile::ELineResult CResourceFile::ReadLine(const uint8_t* pu8Contents, uint32_t uSize, uint32_t* puPos,
                                                   char* szBuf, uint32_t uBufSize)
{
    uint32_t uPos = *puPos;
    if (uPos >= uSize)
        return eLineEnd;
    uint32_t uCopied = 0;
    // Stops at a full buffer without a terminator, so a line fits only when it is shorter than
    // uBufSize: with a buffer of 4, "abc" is read whole, while "abcd" is too long and leaves
    // "abc".
    while (uCopied < uBufSize && uPos < uSize && !IsLineEnd(pu8Contents[uPos]))
        szBuf[uCopied++] = static_cast<char>(pu8Contents[uPos++]);
    ELineResult eResult = eLineRead;
    if (uCopied < uBufSize)
    {
        szBuf[uCopied] = '\0';
    }
    else
    {
        szBuf[uBufSize - 1] = '\0';
        eResult = eLineTooLong;
    }
    while (uPos < uSize && (pu8Contents[uPos] == '\n' || pu8Contents[uPos] == '\r'))
        ++uPos;
    *puPos = uPos;
    return eResult;
}

bool CResourceFile::ReadLine(char* szBuf, uint32_t uBufSize)
{
    ASSERT_PRE_CONDITION("ValidCallerBuf", szBuf != nullptr);
    ASSERT_PRE_CONDITION("ValidCallerBufSize", uBufSize > 0);
    ASSERT_PRE_CONDITION("ContentBufferAllocated", m_pu8Contents != nullptr);
    if (szBuf == nullptr || uBufSize == 0 || m_pu8Contents == nullptr)
        return false;
    // The end of the contents and an overlong line both come back to the caller as false; only the
    // second is logged.
    const ELineResult eResult = ReadLine(m_pu8Contents, m_uSize, &m_uCurPos, szBuf, uBufSize);
    if (eResult == eLineTooLong)
        Log().pError->LogFormat("%s: a line of %u characters or more ends the list: %s", m_sFileName.c_str(),
                                uBufSize, szBuf);
    return eResult == eLineRead;
}

CResourceFile::EItemResult CResourceFile::ScanItem(const char* szLine, char* szNameBuf, uint32_t* puOffset,
                                                   uint32_t* puLen)
{
    szNameBuf[0] = '\0';
    const char* p = szLine;
    while (*p != '\0' && *p != ',')
        ++p;
    const size_t uNameLen = static_cast<size_t>(p - szLine);
    if (uNameLen == 0)
        return eItemNoName;
    // Lines from GetNext have at most 119 characters and cannot get here; the test guards the copy
    // below for other callers.
    if (uNameLen >= cuNameBufSize)
        return eItemNoName;
    uint32_t uOffset = 0;
    uint32_t uLen = 0xFFFFFFFFu;
    if (*p == ',')
    {
        ++p;
        ENumber eNumber = ScanNumber(&p, &uOffset);
        if (eNumber == eNumberBad)
            return eItemNumberTooLarge;
        // A length is looked for only after an offset that was read and a comma right behind it.
        // "a,5,7" gives 5 and 7, but "a,,7" stops at the missing offset and keeps 0 and
        // 0xFFFFFFFF.
        if (eNumber == eNumberRead && *p == ',')
        {
            ++p;
            eNumber = ScanNumber(&p, &uLen);
            if (eNumber == eNumberBad)
                return eItemNumberTooLarge;
        }
    }
    // Copied only once both numbers have passed, so a refused line leaves the name empty.
    memcpy(szNameBuf, szLine, uNameLen);
    szNameBuf[uNameLen] = '\0';
    *puOffset = uOffset;
    *puLen = uLen;
    return eItem;
}

bool CResourceFile::GetNext(char* szListNameBuf, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullListNameBufPtr", szListNameBuf != nullptr);
    ASSERT_PRE_CONDITION("NonNullNameBufPtr", szNameBuf != nullptr);
    ASSERT_PRE_CONDITION("NonNullOffsetPtr", puOffset != nullptr);
    ASSERT_PRE_CONDITION("NonNullLenPtr", puLen != nullptr);
    if (szListNameBuf == nullptr || szNameBuf == nullptr || puOffset == nullptr || puLen == nullptr)
        return false;
    if (!m_bLoaded)
    {
        Load();
        // Set after Load returns: if the cache throws, the next call tries the read again.
        m_bLoaded = true;
    }
    DEBUG_ASSERT(m_pu8Contents);
    if (m_pu8Contents == nullptr || m_uSize == 0)
        return false;

    char szLine[cuLineBufSize];
    if (!ReadLine(szLine, sizeof(szLine)) || szLine[0] == '\0')
    {
        // Whatever follows an empty or overlong line is not part of the list, even when it
        // looks like items: the end is final.
        m_uCurPos = m_uSize;
        Log().pGetNext->LogFormat("end of %s reached", m_sFileName.c_str());
        return false;
    }
    const EItemResult eItemResult = ScanItem(szLine, szNameBuf, puOffset, puLen);
    if (eItemResult != eItem)
    {
        // One bad line drops the rest of the list: the next call finds the position at the end and
        // returns false.
        m_uCurPos = m_uSize;
        Log().pError->LogFormat("%s: %s ends the list: %s", m_sFileName.c_str(),
                                eItemResult == eItemNoName ? "a line without a file name"
                                                           : "an offset or length out of range",
                                szLine);
    }
    // Cuts a longer name to 259 characters, so that the copy and its terminator stay inside the
    // caller's buffer.
    const size_t uListNameLen = m_sResName.size() < cuNameBufSize ? m_sResName.size() : cuNameBufSize - 1;
    memcpy(szListNameBuf, m_sResName.data(), uListNameLen);
    szListNameBuf[uListNameLen] = '\0';
    Log().pGetNext->LogFormat("Off=%8.8u Len=%8.8u Res=%s File=%s", *puOffset, *puLen, szListNameBuf, szNameBuf);
    Invariant();
    return eItemResult == eItem;
}

} // namespace Zarn
