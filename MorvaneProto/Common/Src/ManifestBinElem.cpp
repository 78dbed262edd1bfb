/*
 * Keeps one element of a directory tree, which starts as a nameless directory with zero size and
 * links, checks its rules and answers for its size and the last part of its name.
 */
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include "Common/Misc/Assert.h"

#include <cstring>

namespace Zarn {

CManifestBinElem::CManifestBinElem()
    : m_eType(eDir), m_uNode(0), m_uParentNode(0), m_uNextSiblingNode(0), m_uChildNode(0), m_uSize(0)
{
    m_szName[0] = '\0';
}

CManifestBinElem::~CManifestBinElem()
{
}

void CManifestBinElem::CheckInvariant() const
{
    // The terminator must lie in the first cuMaxNameSize - 1 bytes; one in the array's last byte
    // does not count.
    ASSERT_CLASS_INVARIANT("NameFits", memchr(m_szName, '\0', cuMaxNameSize - 1) != nullptr);
    ASSERT_CLASS_INVARIANT("FileOrDir", (m_eType & eFile) != 0 || m_eType == eDir);
    ASSERT_CLASS_INVARIANT("NotFileAndDir", (m_eType & (eFile | eDir)) != (eFile | eDir));
}

uint32_t CManifestBinElem::GetFileSize() const
{
    ASSERT_PRE_CONDITION("IsFile", (m_eType != eDir));
    return m_uSize;
}

const char* CManifestBinElem::GetLastPathComponent() const
{
    // The name may not be terminated if a caller filled the array itself.
    const size_t uLen = strnlen(m_szName, cuMaxNameSize);
    // "a\b.txt" gives "b.txt"; a name without a separator is returned whole.
    const char* pLast = m_szName;
    for (size_t i = 0; i < uLen; ++i)
        if (m_szName[i] == '\\' || m_szName[i] == '/')
            pLast = m_szName + i + 1;
    return pLast;
}

} // namespace Zarn
