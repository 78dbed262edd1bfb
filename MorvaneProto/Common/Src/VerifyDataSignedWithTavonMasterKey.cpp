/*
 * Finds the public key among the resources of the running executable, lets Crypto++ decode it, and
 * has the resulting verifier judge the data against the signature. The return value carries only
 * that verdict; trouble with the resource or the signature's length leaves by exception.
 */
#include "MorvaneProto/Common/Src/VerifyDataSignedWithTavonMasterKey.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Common/Src/MasterPublicKeyResource.h"

#include <windows.h>

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <stdexcept>

bool VerifyDataSignedWithTavonMasterKey(const unsigned char* pData, uint32_t uSizeOfData,
                                        const unsigned char* pSignature, uint32_t uSizeOfSignature)
{
    // A null name means the executable itself, so the key must be linked into the program, not
    // into a DLL.
    HMODULE hModule = GetModuleHandleA(nullptr);
    HRSRC hrResourceInfo = FindResourceA(hModule, MAKEINTRESOURCEA(IDR_TAVON_MASTER_PUBLIC_KEY), "BINDATA");
    DEBUG_ASSERT(hrResourceInfo != 0);

    HGLOBAL hResource = hrResourceInfo != nullptr ? LoadResource(hModule, hrResourceInfo) : nullptr;
    if (hResource == nullptr)
        throw std::runtime_error("Failed to load TavonMaster public key resource");
    const void* pKey = LockResource(hResource);
    if (pKey == nullptr)
        throw std::runtime_error("Failed to lock TavonMaster public key resource");
    const DWORD dwKeySize = SizeofResource(hModule, hrResourceInfo);

    CryptoPP::StringSource keySource(static_cast<const CryptoPP::byte*>(pKey), dwKeySize, true);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(keySource);

    // A 1024-bit key gives 128-byte signatures, so 127 bytes throw instead of returning false.
    if (uSizeOfSignature != verifier.SignatureLength())
        throw std::runtime_error("Bad uSizeOfSignature");
    return verifier.VerifyMessage(pData, uSizeOfData, pSignature, uSizeOfSignature);
}
