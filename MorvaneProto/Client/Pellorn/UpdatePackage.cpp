/*
 * Checks a downloaded update package's RSA signature (PKCS #1 v1.5 with SHA-256) and turns its
 * signed part into a CUpdatePackage. Read takes the whole download: it uses the header to find the
 * signature and match the key, verifies, and only then hands the signed bytes to ReadSignedPart,
 * which parses the version, channel and programs. ReadSignedPart verifies no signature itself, so
 * downloaded bytes have to come through Read. Faults in the package throw CUpdatePackageException,
 * while a built-in key that cannot be loaded throws a std::runtime_error.
 */
#include "MorvaneProto/Client/Pellorn/UpdatePackage.h"

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace Zarn {

namespace {

const uint8_t cau8Magic[4] = {'T', 'V', 'U', 'P'};
const uint16_t cu16Revision = 2;

// Little-endian: the bytes 34 12 (hex) give 0x1234. Going byte by byte lets p be unaligned; the
// caller must have checked that two bytes are there.
uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadU32(const uint8_t* p)
{
    // Each byte is widened before its shift: left as a promoted int, a top byte of 0x80 or more
    // would not fit once shifted by 24.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::string Lower(std::string s)
{
    for (char& ch : s)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

typedef CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier TVerifier;

std::unique_ptr<TVerifier> MakeVerifier(const std::vector<uint8_t>& vecPublicKey)
{
    try
    {
        // The last argument pumps the whole key through at once, so that the verifier's
        // constructor can decode it from the source.
        CryptoPP::StringSource keySource(vecPublicKey.data(), vecPublicKey.size(), true);
        return std::unique_ptr<TVerifier>(new TVerifier(keySource));
    }
    catch (const CryptoPP::Exception&)
    {
        // A build input, not the download: say so rather than blame the package.
        throw std::runtime_error("The update key built into this program cannot be read");
    }
}

} // namespace

bool CUpdatePackage::IsPlainProgramName(const std::string& sName)
{
    if (sName.empty() || sName.size() > cuMaxNameLength || sName[0] == '.')
        return false;
    for (char ch : sName)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-' && ch != '.')
            return false;
    const std::string sLower = Lower(sName);
    // The length test comes first because size() - 4 would wrap for a shorter name. "a.dll" is the
    // shortest form that passes.
    if (sLower.size() < 5 || (sLower.compare(sLower.size() - 4, 4, ".exe") != 0 &&
                              sLower.compare(sLower.size() - 4, 4, ".dll") != 0))
        return false;
    // Windows opens a device for these whatever the extension.
    const std::string sStem = sLower.substr(0, sLower.find('.'));
    static const char* const s_aszDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (const char* szDevice : s_aszDevices)
        if (sStem == szDevice)
            return false;
    // The stem ends at the first dot, so "com1.x.dll" is refused as "com1", while "com10.dll"
    // passes with its stem of five characters.
    if (sStem.size() == 4 && (sStem.compare(0, 3, "com") == 0 || sStem.compare(0, 3, "lpt") == 0) &&
        std::isdigit(static_cast<unsigned char>(sStem[3])))
        return false;
    return true;
}

// The first 8 bytes of the SHA-256 of the key as encoded, so the same key in another encoding
// would get another id.
std::vector<uint8_t> CUpdatePackage::KeyId(const std::vector<uint8_t>& vecPublicKey)
{
    uint8_t au8Digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(au8Digest, vecPublicKey.data(), vecPublicKey.size());
    return std::vector<uint8_t>(au8Digest, au8Digest + 8);
}

CUpdatePackage CUpdatePackage::Read(const uint8_t* pBytes, uint32_t uSize, const std::vector<uint8_t>& vecPublicKey)
{
    // Only what locates and identifies the signature is read before it is checked.
    if (uSize < cuHeaderSize)
        throw CUpdatePackageException("The update package is cut short");
    if (memcmp(pBytes, cau8Magic, sizeof(cau8Magic)) != 0)
        throw CUpdatePackageException("The download is not an update package");
    if (ReadU16(pBytes + 4) == 1)
        throw CUpdatePackageException("The update package's format revision 1 is too old: it names no update channel");
    if (ReadU16(pBytes + 4) != cu16Revision)
        throw CUpdatePackageException("The update package's format revision " + std::to_string(ReadU16(pBytes + 4)) +
                                      " is not known");
    const uint32_t uSignedLength = ReadU32(pBytes + 24);
    if (uSignedLength < cuHeaderSize)
        throw CUpdatePackageException("The update package's signed length is wrong");
    // The first test keeps the subtraction from wrapping; the 2 bytes are the signature's length
    // field.
    if (uSignedLength > uSize || uSize - uSignedLength < 2)
        throw CUpdatePackageException("The update package is cut short");
    const uint32_t uSignatureLength = ReadU16(pBytes + uSignedLength);
    // With 400 bytes in all and 142 signed, 256 are left, and the signature must fill them
    // exactly.
    const uint32_t uAfterSignedPart = uSize - uSignedLength - 2;
    if (uAfterSignedPart < uSignatureLength)
        throw CUpdatePackageException("The update package is cut short");
    if (uAfterSignedPart > uSignatureLength)
        throw CUpdatePackageException("The update package has bytes after its signature");

    // The id only tells which key was meant, giving a wrong key its own message; the proof is
    // VerifyMessage below.
    if (KeyId(vecPublicKey) != std::vector<uint8_t>(pBytes + 16, pBytes + 24))
        throw CUpdatePackageException("The update package is signed with a key that is not trusted");
    std::unique_ptr<TVerifier> pVerifier = MakeVerifier(vecPublicKey);
    // The signed bytes start at offset 0, so the header's version, channel and program count are
    // covered too.
    if (uSignatureLength != pVerifier->SignatureLength() ||
        !pVerifier->VerifyMessage(pBytes, uSignedLength, pBytes + uSignedLength + 2, uSignatureLength))
        throw CUpdatePackageException("The update package's signature is not valid");

    return ReadSignedPart(pBytes, uSignedLength);
}

CUpdatePackage CUpdatePackage::ReadSignedPart(const uint8_t* pBytes, uint32_t uSize)
{
    if (uSize < cuHeaderSize)
        throw CUpdatePackageException("The update package is cut short");
    if (memcmp(pBytes, cau8Magic, sizeof(cau8Magic)) != 0)
        throw CUpdatePackageException("The download is not an update package");
    if (ReadU32(pBytes + 24) != uSize)
        throw CUpdatePackageException("The update package's signed length is wrong");
    const uint32_t uCount = ReadU16(pBytes + 6);
    // The text spells out the limit, so it has to change together with cuMaxPrograms.
    if (uCount < 1 || uCount > cuMaxPrograms)
        throw CUpdatePackageException("The update package holds " + std::to_string(uCount) +
                                      " programs; 1 to 16 are allowed");

    CUpdatePackage package;
    for (int i = 0; i < 4; ++i)
        package.m_Version.au16Parts[i] = ReadU16(pBytes + 8 + 2 * i);
    package.m_u32Channel = ReadU32(pBytes + 28);

    uint32_t uOffset = cuHeaderSize;
    // A record is a one-byte name length, the name, a four-byte data length and the data:
    // "Tavon.exe" with 1000 bytes takes 1 + 9 + 4 + 1000 = 1014.
    for (uint32_t u = 0; u < uCount; ++u)
    {
        // Every size is checked against what is left, so nothing here can wrap.
        if (uSize - uOffset < 1)
            throw CUpdatePackageException("A program record of the update package runs past its signed part");
        const uint32_t uNameLength = pBytes[uOffset];
        uOffset += 1;
        if (uSize - uOffset < uNameLength || uSize - uOffset - uNameLength < 4)
            throw CUpdatePackageException("A program record of the update package runs past its signed part");
        TProgram program;
        program.sName.assign(reinterpret_cast<const char*>(pBytes + uOffset), uNameLength);
        uOffset += uNameLength;
        const uint32_t uDataLength = ReadU32(pBytes + uOffset);
        uOffset += 4;
        if (uSize - uOffset < uDataLength)
            throw CUpdatePackageException("A program record of the update package runs past its signed part");
        // Checked before the later messages quote the name; a bad name is left out of its own
        // message.
        if (!IsPlainProgramName(program.sName))
            throw CUpdatePackageException("The update package names a program badly");
        if (uDataLength == 0)
            throw CUpdatePackageException("The update package holds an empty program " + program.sName);
        // Compared without case because Windows would take "Tavon.exe" and "TAVON.EXE" for one
        // file.
        for (const TProgram& earlier : package.m_vecPrograms)
            if (Lower(earlier.sName) == Lower(program.sName))
                throw CUpdatePackageException("The update package holds " + program.sName + " twice");
        program.vecBytes.assign(pBytes + uOffset, pBytes + uOffset + uDataLength);
        uOffset += uDataLength;
        package.m_vecPrograms.push_back(std::move(program));
    }
    if (uOffset != uSize)
        throw CUpdatePackageException("The update package's programs do not end where its signature starts");
    // The client may stand anywhere in the package, though ReadUpdateJournal wants it as the
    // journal's first entry.
    const bool bHasClient = std::any_of(package.m_vecPrograms.begin(), package.m_vecPrograms.end(),
                                        [](const TProgram& p) { return Lower(p.sName) == "tavon.exe"; });
    if (!bHasClient)
        throw CUpdatePackageException("The update package holds no Tavon.exe");
    return package;
}

} // namespace Zarn
