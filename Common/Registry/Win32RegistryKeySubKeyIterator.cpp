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
    : m_pRegKeyWeakReference(pKey), m_uIndex(0), m_uNumSubKeys(0), m_uMaxSubKeyNameChars(0), m_bEnd(false)
{
    QueryKeyInfo();
    AssertInvariant();
}

CWin32SubKeyIterator::CWin32SubKeyIterator(const CWin32SubKeyIterator& other)
    : ISubKeyIteratorImpl(other),
      m_pRegKeyWeakReference(other.m_pRegKeyWeakReference),
      m_uIndex(other.m_uIndex),
      m_uNumSubKeys(other.m_uNumSubKeys),
      m_uMaxSubKeyNameChars(other.m_uMaxSubKeyNameChars),
      m_bEnd(other.m_bEnd)
{
    other.AssertInvariant();
    AssertInvariant();
}

CWin32SubKeyIterator::~CWin32SubKeyIterator()
{
    AssertInvariant();
    m_pRegKeyWeakReference = nullptr;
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
    m_uMaxSubKeyNameChars = dwMaxNameChars + 1;
    AssertInvariant();
}

void CWin32SubKeyIterator::MarkAsEnd()
{
    m_uIndex = m_uNumSubKeys;
    m_bEnd = true;
}

// Whether the system has no sub-key at this position: the walk's end, whatever the count said.
bool CWin32SubKeyIterator::IsPastLast() const
{
    if (m_bEnd)
        return true;
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    std::vector<char> buffer(std::max<uint32_t>(m_uMaxSubKeyNameChars, 1));
    const LONG lRet = RegEnumKeyA(m_pRegKeyWeakReference->m_hkey, m_uIndex, buffer.data(),
                                  static_cast<DWORD>(buffer.size()));
    if (lRet == ERROR_NO_MORE_ITEMS)
        return true;
    if (lRet != ERROR_SUCCESS && lRet != ERROR_MORE_DATA)
        throw CWin32Exception(static_cast<uint32_t>(lRet),
                              "Failed to query subkey of key " + m_pRegKeyWeakReference->GetName());
    return false;
}

void CWin32SubKeyIterator::Next()
{
    AssertInvariant();
    if (!IsPastLast())
        ++m_uIndex;
    AssertInvariant();
}

bool CWin32SubKeyIterator::IsEqual(const ISubKeyIteratorImpl& other) const
{
    AssertInvariant();
    const CWin32SubKeyIterator* pOtherWin32SubkKeyIterator = dynamic_cast<const CWin32SubKeyIterator*>(&other);
    DEBUG_ASSERT(pOtherWin32SubkKeyIterator);
    if (pOtherWin32SubkKeyIterator == nullptr)
        return false;
    const bool bThisPastLast = IsPastLast();
    const bool bOtherPastLast = pOtherWin32SubkKeyIterator->IsPastLast();
    const bool bEqual = (bThisPastLast || bOtherPastLast) ? bThisPastLast == bOtherPastLast
                                                          : m_uIndex == pOtherWin32SubkKeyIterator->m_uIndex;
    AssertInvariant();
    return bEqual;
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
    return m_pRegKeyWeakReference->OpenSubKey(sName);
}

} // namespace registry
