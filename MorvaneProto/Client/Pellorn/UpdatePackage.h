// The update package: the new programs of the client, their version, and a signature over all
// of it made with the update key. Pellorn downloads one and trusts nothing in it until the
// signature is checked against the public half of the update key built into it; only then are
// the programs read out. tools/make-update-package.py writes packages.
//
// Layout (numbers little-endian):
//
//   offset  size  field
//   0       4     magic "TVUP"
//   4       2     format revision: 2
//   6       2     number of programs N: 1 to 16
//   8       8     version: major, minor, revision, build (2 bytes each)
//   16      8     key id: first 8 bytes of SHA-256 over the public key's DER encoding
//   24      4     signed length L: where the signature block starts
//   28      4     update channel the package is made for
//   32            N program records, back to back, ending exactly at L:
//                   1  name length n: 1 to 64
//                   n  name: a plain file name ending in ".exe" or ".dll"
//                   4  data length d: at least 1
//                   d  the program's bytes
//   L       2     signature length s: the key's signature length
//   L+2     s     RSASSA-PKCS1-v1_5 signature with SHA-256 over bytes [0, L)
//
// The package ends right after the signature, holds "Tavon.exe", and names no program twice
// (without regard to case). A name is letters, digits, '_', '-' and '.', does not start with
// '.', and is no device name ("CON", "NUL", "COM1", ...).
//
// The key id only lets a refusal say that a package was signed with another key; the signature
// alone decides. The channel is signed, so a package made for one channel installs on no other;
// revision 1, which had no channel, is refused.
#pragma once

#include "MorvaneProto/Client/Pellorn/ProgramVersion.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

// Every refusal of a package; the text says why.
class CUpdatePackageException : public std::runtime_error
{
public:
    explicit CUpdatePackageException(const std::string& sWhy) : std::runtime_error(sWhy) {}
};

class CUpdatePackage
{
public:
    struct TProgram
    {
        std::string sName;
        std::vector<uint8_t> vecBytes;
    };

    static const uint32_t cuHeaderSize = 32;
    static const uint32_t cuMaxPrograms = 16;
    static const uint32_t cuMaxNameLength = 64;
    // What a download may hold at most; larger ones are refused before they are read whole.
    static const uint32_t cuMaxPackageSize = 64u * 1024 * 1024;

    // Reads a whole package and checks its signature with the public key (X.509
    // SubjectPublicKeyInfo, DER, RSA). Throws CUpdatePackageException. Keeps no pointer to the
    // bytes.
    static CUpdatePackage Read(const uint8_t* pBytes, uint32_t uSize, const std::vector<uint8_t>& vecPublicKey);

    // Reads the part that the signature covers, bytes [0, L), once its signature is checked.
    static CUpdatePackage ReadSignedPart(const uint8_t* pBytes, uint32_t uSize);

    const TProgramVersion& Version() const { return m_Version; }
    uint32_t Channel() const { return m_u32Channel; }
    const std::vector<TProgram>& Programs() const { return m_vecPrograms; }

    // Whether the name may name a program of a package.
    static bool IsPlainProgramName(const std::string& sName);
    // The key id of a public key: the first 8 bytes of SHA-256 over its DER encoding.
    static std::vector<uint8_t> KeyId(const std::vector<uint8_t>& vecPublicKey);

private:
    TProgramVersion m_Version;
    uint32_t m_u32Channel = 0;
    std::vector<TProgram> m_vecPrograms;
};

} // namespace Zarn
