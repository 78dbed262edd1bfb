/*
 * Reads registry values afresh on each request, using sizes cached from the key only as first
 * guesses for the buffers. The constructor fills that cache through QueryKeyInfo; GetValueName and
 * GetValue pass it, with the position and end flag, to EnumerateValue, which grows the buffers
 * when the cache is out of date. GetValue turns the raw type and bytes into a CValue, which
 * ToString formats. System errors leave as exceptions, except from ProbeEntry, which returns the
 * code itself.
 */
#include "Common/Registry/Win32RegistryKeyValueIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/NumberText.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32RegistryKey.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace registry {

namespace {

// Names or data that outgrew the buffers since the key was counted are read again, larger.
const int cuMaxReadAttempts = 8;

} // namespace

CWin32ValueIterator::CWin32ValueIterator(CWin32Key* pKey)
    : CWin32IndexIterator(pKey), m_uNumValues(0), m_uMaxValueNameChars(0), m_uMaxValueDataBytes(0)
{
    // A failed query throws from here, so no iterator exists without its counts.
    QueryKeyInfo();
    AssertInvariant();
}

// Takes over the cached counts rather than querying the key again; if they are stale,
// EnumerateValue makes up for it.
CWin32ValueIterator::CWin32ValueIterator(const CWin32ValueIterator& other)
    : CWin32IndexIterator(other),
      m_uNumValues(other.m_uNumValues),
      m_uMaxValueNameChars(other.m_uMaxValueNameChars),
      m_uMaxValueDataBytes(other.m_uMaxValueDataBytes)
{
    other.AssertInvariant();
    AssertInvariant();
}

void CWin32ValueIterator::QueryKeyInfo()
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    ASSERT_PRE_CONDITION("NonNullWin32KeyHandle", m_pRegKeyWeakReference->m_hkey);
    DWORD dwNumValues = 0;
    DWORD dwMaxNameChars = 0;
    DWORD dwMaxDataBytes = 0;
    const LONG lRet = RegQueryInfoKeyA(m_pRegKeyWeakReference->m_hkey, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr, &dwNumValues, &dwMaxNameChars, &dwMaxDataBytes, nullptr, nullptr);
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet),
                              "Failed to query key " + m_pRegKeyWeakReference->GetName() + " for value info");
    // The members change only after the query has succeeded, so a failed refresh keeps the
    // previous counts.
    m_uNumValues = dwNumValues;
    // The system reports name lengths without the terminator, but reading needs room for it: a
    // longest name of 10 characters gives 11. Data sizes are exact byte counts and get no extra.
    m_uMaxValueNameChars = dwMaxNameChars + 1;
    m_uMaxValueDataBytes = dwMaxDataBytes;
    AssertInvariant();
}

void CWin32ValueIterator::MarkAsEnd()
{
    // Uses the count of the last QueryKeyInfo. Indexes start at 0, so with 3 values the marker
    // stands at 3, one past the last.
    m_uIndex = m_uNumValues;
    m_bEnd = true;
}

uint32_t CWin32ValueIterator::ProbeEntry() const
{
    // Asks for the name alone, which is enough to learn whether the index holds an entry. There is
    // no retry here: a name that outgrew the buffer yields ERROR_MORE_DATA, and an index past the
    // last value ERROR_NO_MORE_ITEMS.
    std::vector<char> buffer(std::max<uint32_t>(m_uMaxValueNameChars, 1));
    DWORD dwNameChars = static_cast<DWORD>(buffer.size());
    return static_cast<uint32_t>(RegEnumValueA(m_pRegKeyWeakReference->m_hkey, m_uIndex, buffer.data(), &dwNameChars,
                                               nullptr, nullptr, nullptr, nullptr));
}

std::string CWin32ValueIterator::EntryErrorText() const
{
    return "Failed to query value of key " + m_pRegKeyWeakReference->GetName();
}

namespace {

struct SEnumeratedValue
{
    std::string sName;
    DWORD dwType;
    std::vector<uint8_t> vecData;
};

// Reads the name (and, with bWithData, the type and data) at an index whole: buffers that the
// key's last count made too small are grown and the read repeated; a short read never passes.
SEnumeratedValue EnumerateValue(HKEY hkey, uint32_t uIndex, const std::string& sKeyName, uint32_t uNameChars,
                                uint32_t uDataBytes, bool bWithData, bool bEnd)
{
    const std::string sError = "Failed to query value of key " + sKeyName;
    // The flag decides, not the system: a value added since the count could now occupy the
    // marker's index and would otherwise be returned as if the marker stood on it.
    if (bEnd)
        throw CWin32Exception(static_cast<uint32_t>(ERROR_NO_MORE_ITEMS), sError);

    // At least one element each, so that the buffers have an address and the doubling below can
    // make progress from an empty key's sizes.
    DWORD dwNameBufChars = std::max<uint32_t>(uNameChars, 1);
    DWORD dwDataBufBytes = std::max<uint32_t>(uDataBytes, 1);
    for (int nAttempt = 0; nAttempt < cuMaxReadAttempts; ++nAttempt)
    {
        std::vector<char> nameBuf(dwNameBufChars);
        std::vector<uint8_t> dataBuf(bWithData ? dwDataBufBytes : 0);
        // Both sizes are in-out arguments: capacity going in, length coming out. They are
        // therefore set again on each attempt. The name's capacity includes the terminator but its
        // returned length does not, hence the strict comparison after success.
        DWORD dwNameChars = dwNameBufChars;
        DWORD dwType = 0;
        DWORD dwValueBytes = dwDataBufBytes;
        const LONG lRet = bWithData ? RegEnumValueA(hkey, uIndex, nameBuf.data(), &dwNameChars, nullptr, &dwType,
                                                    dataBuf.data(), &dwValueBytes)
                                    : RegEnumValueA(hkey, uIndex, nameBuf.data(), &dwNameChars, nullptr, nullptr,
                                                    nullptr, nullptr);
        if (lRet == ERROR_SUCCESS)
        {
            DEBUG_ASSERT(dwNameChars < dwNameBufChars);
            SEnumeratedValue value;
            value.sName.assign(nameBuf.data(), std::find(nameBuf.begin(), nameBuf.end(), '\0') - nameBuf.begin());
            value.dwType = dwType;
            if (bWithData)
            {
                DEBUG_ASSERT(dwValueBytes <= dwDataBufBytes);
                // Cuts the buffer from the key's largest size to this value's own: with a 64-byte
                // buffer and a 4-byte number, 4 bytes remain. GetValue relies on this when it
                // checks a number's size.
                dataBuf.resize(std::min(dwValueBytes, dwDataBufBytes));
                value.vecData.swap(dataBuf);
            }
            return value;
        }
        // Only a buffer that was too small is worth another attempt; other errors, such as an
        // index past the last value, end the read at once.
        if (lRet != ERROR_MORE_DATA)
            throw CWin32Exception(static_cast<uint32_t>(lRet), sError);

        // The name or the data grew since the key was counted: ask again for today's sizes.
        DWORD dwMaxNameChars = 0;
        DWORD dwMaxDataBytes = 0;
        const LONG lInfoRet = RegQueryInfoKeyA(hkey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               &dwMaxNameChars, &dwMaxDataBytes, nullptr, nullptr);
        if (lInfoRet != ERROR_SUCCESS)
            throw CWin32Exception(static_cast<uint32_t>(lInfoRet), sError);
        // Takes the larger of the fresh size and twice the old one, so each retry has more room
        // even if the fresh size is already outdated. A name buffer of 11 with a longest name now
        // of 15 becomes max(16, 22) = 22.
        dwNameBufChars = std::max<DWORD>(dwMaxNameChars + 1, dwNameBufChars * 2);
        dwDataBufBytes = std::max<DWORD>(dwMaxDataBytes, dwDataBufBytes * 2);
    }
    // Reached when every attempt ran out of room, which bounds the loop while another writer keeps
    // enlarging the value.
    throw CWin32Exception(static_cast<uint32_t>(ERROR_MORE_DATA), sError);
}

} // namespace

std::string CWin32ValueIterator::GetValueName() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    // Without data requested, a value of any type or data size can be named, including those
    // GetValue rejects.
    const SEnumeratedValue value = EnumerateValue(m_pRegKeyWeakReference->m_hkey, m_uIndex,
                                                  m_pRegKeyWeakReference->GetName(), m_uMaxValueNameChars,
                                                  m_uMaxValueDataBytes, false, m_bEnd);
    AssertInvariant();
    return value.sName;
}

CValue CWin32ValueIterator::GetValue() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    // Name, type and data come from one enumeration call, so they belong to the same value even if
    // the key changes between calls.
    const SEnumeratedValue value = EnumerateValue(m_pRegKeyWeakReference->m_hkey, m_uIndex,
                                                  m_pRegKeyWeakReference->GetName(), m_uMaxValueNameChars,
                                                  m_uMaxValueDataBytes, true, m_bEnd);
    CValue::EType eType;
    switch (value.dwType)
    {
    case REG_SZ:
        eType = CValue::eString;
        break;
    case REG_DWORD:
        // A number of another size has no right reading: it is an error, not a guess.
        if (value.vecData.size() != sizeof(uint32_t))
            throw CException("Failed to query value of key " + m_pRegKeyWeakReference->GetName() + ": \"" +
                                 value.sName + "\" holds " + ToDecimalString(static_cast<uint32_t>(value.vecData.size())) +
                                 " bytes instead of 4",
                             CException::eNoSystemError);
        eType = CValue::eUnsignedNumber;
        break;
    case REG_BINARY:
        eType = CValue::eBinary;
        break;
    default:
        // Other registry types, such as REG_EXPAND_SZ or REG_MULTI_SZ, end here; the exception
        // carries the value's name.
        throw CTypeMismatchException(value.sName, "{String,UnsignedNumber,Binary}", "Unknown");
    }
    // A value with no bytes still needs a buffer to point at.
    static const uint8_t sc_u8NoData = 0;
    const uint8_t* pu8Data = value.vecData.empty() ? &sc_u8NoData : value.vecData.data();
    CValue result(value.sName, eType, pu8Data, static_cast<uint32_t>(value.vecData.size()));
    AssertInvariant();
    return result;
}

void CWin32ValueIterator::ToString(std::string& sOut) const
{
    AssertInvariant();
    // Reads the value anew, so the exceptions of GetValue pass through and sOut is then left
    // untouched.
    const CValue value = GetValue();
    FormatValueText(value, sOut);
    AssertInvariant();
}

} // namespace registry
