/*
 * Seals and opens byte strings with the Windows data protection API, using the purpose text as
 * extra entropy. Both directions wrap the caller's memory in borrowed views, let the system
 * allocate the result, and copy it into a std::string before a local holder frees it. Sealing
 * reports failure by throwing, opening by returning false.
 */
#include "MorvaneProto/Client/Src/UserProtectedValue.h"

#include <windows.h>

#include <wincrypt.h>

#include <cstring>
#include <stdexcept>

namespace Zarn {

namespace {

DATA_BLOB Blob(const void* pData, uint32_t uSize)
{
    // DATA_BLOB has no const form, so the const is cast away; the views made here serve as inputs
    // that the API only reads.
    DATA_BLOB blob;
    blob.cbData = uSize;
    blob.pbData = static_cast<BYTE*>(const_cast<void*>(pData));
    return blob;
}

// Sealed and opened bytes are the system's to free; opened ones are wiped first.
struct CLocalBlob
{
    // Keep this as a local and do not copy it: two holders of one pointer would free it twice.
    DATA_BLOB m_Blob = {0, nullptr};
    bool m_bSecret = false;
    ~CLocalBlob()
    {
        if (m_Blob.pbData == nullptr)
            return;
        if (m_bSecret)
            SecureZeroMemory(m_Blob.pbData, m_Blob.cbData);
        LocalFree(m_Blob.pbData);
    }
};

} // namespace

std::string ProtectForCurrentUser(const uint8_t* pData, uint32_t uSize, const char* szPurpose)
{
    DATA_BLOB in = Blob(pData, uSize);
    DATA_BLOB entropy = Blob(szPurpose, static_cast<uint32_t>(strlen(szPurpose)));
    CLocalBlob out;
    // UI_FORBIDDEN makes the call fail where it would otherwise prompt. The purpose is passed
    // without its terminating zero, and opening must pass the same bytes.
    if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.m_Blob))
        throw std::runtime_error("Failed to protect a value for the current user");
    return std::string(reinterpret_cast<const char*>(out.m_Blob.pbData), out.m_Blob.cbData);
}

bool UnprotectForCurrentUser(const uint8_t* pSealed, uint32_t uSize, const char* szPurpose, std::string& sPlain)
{
    sPlain.clear();
    DATA_BLOB in = Blob(pSealed, uSize);
    DATA_BLOB entropy = Blob(szPurpose, static_cast<uint32_t>(strlen(szPurpose)));
    CLocalBlob out;
    // Set before the call, so the plain bytes are wiped even if the copy into sPlain throws.
    out.m_bSecret = true;
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.m_Blob))
        return false;
    sPlain.assign(reinterpret_cast<const char*>(out.m_Blob.pbData), out.m_Blob.cbData);
    return true;
}

} // namespace Zarn
