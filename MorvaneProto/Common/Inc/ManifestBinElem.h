// One node of an application's binary manifest, copied out for a caller. A plain value:
// the caller owns it, and it keeps no link to the manifest it came from.
#pragma once

#include <cstdint>

namespace Zarn {

class CManifestBinElem
{
public:
    enum EType
    {
        eFile = 1,
        eDir = 2,
        eUserConfigFile = 4,
        eRequiredForLaunch = 8,
        eLocked = 0x10
    };
    enum { cuMaxNameSize = 256 };

    CManifestBinElem();
    virtual ~CManifestBinElem();
    virtual void CheckInvariant() const;

    bool IsFile() const { return (m_eType & eFile) != 0; }
    bool IsDir() const { return m_eType == eDir; }
    // Asking a folder for its file size is a failed precondition; a folder's word is its
    // number of entries, which m_uSize holds as well.
    uint32_t GetFileSize() const;
    // The text after the last "\" or "/" of the name, or the whole name.
    const char* GetLastPathComponent() const;

    uint32_t m_eType;
    uint32_t m_uNode;
    uint32_t m_uParentNode;
    uint32_t m_uNextSiblingNode;
    uint32_t m_uChildNode;
    // Full path from the root, components joined by "\", no leading separator.
    char m_szName[cuMaxNameSize];
    uint32_t m_uSize;
};

} // namespace Zarn
