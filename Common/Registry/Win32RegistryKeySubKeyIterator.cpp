/*
 * Reads sub-key names of a registry key by index through RegEnumKeyA, with a first buffer size
 * taken from RegQueryInfoKeyA. Construction queries the count and longest name once; both are a
 * snapshot that goes stale when sub-keys change. The count only positions the end marker, while
 * the name length is a starting guess that GetSubKeyName enlarges when it proves too small.
 * OpenSubKey turns the current index into a name and passes it to the key itself.
 */
#include "Common/Registry/Win32RegistryKeySubKeyIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32RegistryKey.h"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace registry {

namespace {

// Names that outgrew the buffer since the key was counted are read again with a larger one.
const int cuMaxReadAttempts = 8;
// The longest key name the registry allows, with its zero byte.
const DWORD cuMaxKeyNameChars = 256;

} // namespace

CWin32SubKeyIterator::CWin32SubKeyIterator(CWin32Key* pKey)
    : CWin32IndexIterator(pKey), m_uNumSubKeys(0), m_uMaxSubKeyNameChars(0)
{
    QueryKeyInfo();
    AssertInvariant();
}

// Copies the snapshot without querying the registry again, so the copy's figures are as old as the
// original's.
CWin32SubKeyIterator::CWin32SubKeyIterator(const CWin32SubKeyIterator& other)
    : CWin32IndexIterator(other),
      m_uNumSubKeys(other.m_uNumSubKeys),
      m_uMaxSubKeyNameChars(other.m_uMaxSubKeyNameChars)
{
    other.AssertInvariant();
    AssertInvariant();
}

void CWin32SubKeyIterator::QueryKeyInfo()
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    ASSERT_PRE_CONDITION("NonNullWin32KeyHandle", m_pRegKeyWeakReference->m_hkey);
    DWORD dwNumSubKeys = 0;
    DWORD dwMaxNameChars = 0;
    const LONG lRet = RegQueryInfoKeyA(m_pRegKeyWeakReference->m_hkey, nullptr, nullptr, nullptr, &dwNumSubKeys,
                                       &dwMaxNameChars, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet),
                              "Failed to query key " + m_pRegKeyWeakReference->GetName() + " for key info");
    m_uNumSubKeys = dwNumSubKeys;
    // The system reports the length without the terminating zero, so a longest name of 11
    // characters gives a buffer of 12.
    m_uMaxSubKeyNameChars = dwMaxNameChars + 1;
    AssertInvariant();
}

void CWin32SubKeyIterator::MarkAsEnd()
{
    // Uses the count from the last QueryKeyInfo, so call that first when sub-keys may have
    // changed.
    m_uIndex = m_uNumSubKeys;
    m_bEnd = true;
}

uint32_t CWin32SubKeyIterator::ProbeEntry() const
{
    std::vector<char> buffer(std::max<uint32_t>(m_uMaxSubKeyNameChars, 1));
    // The raw system code is returned; ERROR_MORE_DATA still means that a sub-key stands at this
    // index, only with a name longer than the buffer.
    return static_cast<uint32_t>(RegEnumKeyA(m_pRegKeyWeakReference->m_hkey, m_uIndex, buffer.data(),
                                             static_cast<DWORD>(buffer.size())));
}

std::string CWin32SubKeyIterator::EntryErrorText() const
{
    return "Failed to query subkey of key " + m_pRegKeyWeakReference->GetName();
}

std::string CWin32SubKeyIterator::GetSubKeyName() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    const std::string sKeyName = m_pRegKeyWeakReference->GetName();
    if (m_bEnd)
        throw CWin32Exception(static_cast<uint32_t>(ERROR_NO_MORE_ITEMS), "Failed to query subkey of key " + sKeyName);

    DWORD dwBufChars = std::max<uint32_t>(m_uMaxSubKeyNameChars, 1);
    for (int nAttempt = 0; nAttempt < cuMaxReadAttempts; ++nAttempt)
    {
        std::vector<char> buffer(dwBufChars);
        const LONG lRet = RegEnumKeyA(m_pRegKeyWeakReference->m_hkey, m_uIndex, buffer.data(), dwBufChars);
        if (lRet == ERROR_SUCCESS)
        {
            AssertInvariant();
            return std::string(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
        }
        if (lRet != ERROR_MORE_DATA)
            throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to query subkey of key " + sKeyName);
        // A longer name than the key had when it was counted: never hand back part of it.
        dwBufChars = std::max<DWORD>(dwBufChars * 2, cuMaxKeyNameChars);
    }
    throw CWin32Exception(static_cast<uint32_t>(ERROR_MORE_DATA), "Failed to query subkey of key " + sKeyName);
}

KeyHandle CWin32SubKeyIterator::OpenSubKey() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    const std::string sName = GetSubKeyName();
    // Opening by name through the key uses its cache and the sub-key's in-use lock, so this can
    // wait and fail if the sub-key is already held.
    return m_pRegKeyWeakReference->OpenSubKey(sName);
}

} // namespace registry
