// The update package reader against fixed packages that the project's packaging tool wrote
// (Fixtures/make_fixtures.sh), and against damaged and badly made packages.
#include "MorvaneProto/Client/Pellorn/UpdatePackage.h"

#include "Support/TestSupport.h"
#include "TestUpdateKeys.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using Zarn::CUpdatePackage;
using Zarn::CUpdatePackageException;
using namespace pellorntest;

namespace {

// An empty read counts as a missing fixture, so the test stops with the file's name instead of
// going on with no bytes.
std::string Fixture(const char* szName)
{
    const std::string sBytes = testsupport::ReadFileBytes(WindowsPath(std::string(PELLORN_FIXTURES_DIR) + "/" + szName));
    if (sBytes.empty())
        throw std::runtime_error(std::string("missing fixture ") + szName);
    return sBytes;
}

uint32_t U16At(const std::string& s, size_t u)
{
    // The cast to uint8_t comes first because char may be signed: a byte such as 0xdf would
    // otherwise widen to a negative number and set all the higher bits. The low byte comes first,
    // so 00 01 reads as 256.
    return static_cast<uint8_t>(s[u]) | (static_cast<uint8_t>(s[u + 1]) << 8);
}

uint32_t U32At(const std::string& s, size_t u)
{
    return U16At(s, u) | (U16At(s, u + 2) << 16);
}

// Overwrites two bytes in place, so u + 1 must already lie inside the string. The value has to fit
// 16 bits; anything above that is dropped by the casts.
void PutU16(std::string& s, size_t u, uint32_t uValue)
{
    s[u] = static_cast<char>(uValue & 0xFF);
    s[u + 1] = static_cast<char>(uValue >> 8);
}

void PutU32(std::string& s, size_t u, uint32_t uValue)
{
    PutU16(s, u, uValue & 0xFFFF);
    PutU16(s, u + 2, uValue >> 16);
}

// The default key is the one the tests treat as trusted. Its id is what WriteTestPackage puts in
// the header, so packages from there pass the key check without naming a key.
CUpdatePackage ReadPackage(const std::string& sBytes, const std::vector<uint8_t>& vecKey = TestUpdatePublicKey())
{
    return CUpdatePackage::Read(reinterpret_cast<const uint8_t*>(sBytes.data()), static_cast<uint32_t>(sBytes.size()),
                                vecKey);
}

// The refusal's text, or "accepted".
std::string Refusal(const std::string& sBytes)
{
    // Just the reader's own exception becomes text. Anything else, such as an out-of-range read of
    // a string, leaves this function and fails the test instead of passing for a refusal.
    try
    {
        ReadPackage(sBytes);
        return "accepted";
    }
    catch (const CUpdatePackageException& e)
    {
        return e.what();
    }
}

// A signed part made by hand, signed with the test key.
std::string SignedWithTestKey(const std::string& sPart)
{
    // The signature is made over the part exactly as given, so a test must finish its edits to
    // counts and lengths before calling this. The reader then gets past the signature, and the
    // refusal comes from its checks of the programs.
    const std::string sSignature = Sign(sPart, TestUpdatePrivateKey());
    std::string sLength(2, '\0');
    PutU16(sLength, 0, static_cast<uint32_t>(sSignature.size()));
    return sPart + sLength + sSignature;
}

const std::string csClientBytes = "stand-in client 1.2.3.4\r\n";

} // namespace

TEST(UpdatePackageTest, PackageOfThePackagingToolReadsAsItsLayoutSays)
{
    // The sizes add up as 32 header bytes, records of 39 and 29 bytes, 2 bytes of signature length
    // and 256 of signature: 358.
    const std::string sFixture = Fixture("TwoPrograms.tup");
    // The layout, field by field, as the tool wrote it.
    ASSERT_EQ(358u, sFixture.size());
    EXPECT_EQ("TVUP", sFixture.substr(0, 4));
    EXPECT_EQ(2u, U16At(sFixture, 4));
    EXPECT_EQ(2u, U16At(sFixture, 6));
    EXPECT_EQ(1u, U16At(sFixture, 8));
    EXPECT_EQ(2u, U16At(sFixture, 10));
    EXPECT_EQ(3u, U16At(sFixture, 12));
    EXPECT_EQ(4u, U16At(sFixture, 14));
    EXPECT_EQ(std::string("\xdf\x73\x37\x18\x5e\x88\x9e\xaa", 8), sFixture.substr(16, 8));
    // The signed length counts the header as well as the records, 32 + 39 + 29 = 100, so it is
    // also the offset where the signature's length field stands.
    EXPECT_EQ(100u, U32At(sFixture, 24));
    EXPECT_EQ(0u, U32At(sFixture, 28));
    // The explicit size keeps the zero bytes of the data length, where a plain C string would end.
    // It is 1 length byte, 9 of name and 4 of data length; 0x19 is the 25 bytes of csClientBytes,
    // which brings the record to 39.
    EXPECT_EQ(std::string("\x09Tavon.exe\x19\0\0\0", 14) + csClientBytes, sFixture.substr(32, 39));
    EXPECT_EQ(std::string("\x0dUninstall.exe\x0b\0\0\0uninstaller", 29), sFixture.substr(71, 29));
    EXPECT_EQ(256u, U16At(sFixture, 100));

    const CUpdatePackage package = ReadPackage(sFixture);
    EXPECT_EQ("1.2.3.4", Zarn::ProgramVersionText(package.Version()));
    EXPECT_EQ(0u, package.Channel());
    ASSERT_EQ(2u, package.Programs().size());
    EXPECT_EQ("Tavon.exe", package.Programs()[0].sName);
    EXPECT_EQ(csClientBytes, std::string(package.Programs()[0].vecBytes.begin(), package.Programs()[0].vecBytes.end()));
    EXPECT_EQ("Uninstall.exe", package.Programs()[1].sName);
    EXPECT_EQ("uninstaller", std::string(package.Programs()[1].vecBytes.begin(), package.Programs()[1].vecBytes.end()));

    // The tests' own writer makes the same bytes, so packages the tests make are packages.
    EXPECT_EQ(sFixture, WriteTestPackage(Version(1, 2, 3, 4), {{"Tavon.exe", csClientBytes}, {"Uninstall.exe", "uninstaller"}}));
}

TEST(UpdatePackageTest, DamagedCutOrWronglySignedPackagesAreRefusedWithTheirReason)
{
    // Both fixtures stay unchanged; each case works on its own copy, made when the loop calls
    // fnMake.
    const std::string sGood = Fixture("TwoPrograms.tup");
    const std::string sUntrusted = Fixture("TwoProgramsUntrusted.tup");
    struct TCase
    {
        const char* szName;
        std::function<std::string()> fnMake;
        const char* szRefusal;
    };
    // The expected texts also fix the order of the checks. A changed revision spoils the signature
    // too, yet the revision is what gets reported. With a signed length of 99, the signature's
    // length is read from bytes 99 and 100, 'r' and 0, giving 114; the package would then end at
    // 99 + 2 + 114 = 215, so bytes are left over. The signature cut to 255 bytes has its length
    // field adjusted to match, which leaves the refusal to the signature check itself.
    const TCase aCases[] = {
        {"empty", [&] { return std::string(); }, "The update package is cut short"},
        {"cut in the header", [&] { return sGood.substr(0, 31); }, "The update package is cut short"},
        {"cut in the programs", [&] { return sGood.substr(0, 60); }, "The update package is cut short"},
        {"cut before the signature's length", [&] { return sGood.substr(0, 101); }, "The update package is cut short"},
        {"cut in the signature", [&] { return sGood.substr(0, 357); }, "The update package is cut short"},
        {"a byte after the signature", [&] { return sGood + '\0'; }, "The update package has bytes after its signature"},
        {"another magic", [&] { std::string s = sGood; s[3] = 'Q'; return s; }, "The download is not an update package"},
        {"revision 3", [&] { std::string s = sGood; PutU16(s, 4, 3); return s; },
         "The update package's format revision 3 is not known"},
        // As the packaging tool of revision 1 wrote it, signed with the trusted key.
        {"revision 1, which names no channel", [&] { return Fixture("TwoProgramsRevision1.tup"); },
         "The update package's format revision 1 is too old: it names no update channel"},
        {"signed length inside the header", [&] { std::string s = sGood; PutU32(s, 24, 31); return s; },
         "The update package's signed length is wrong"},
        {"signed length past the end", [&] { std::string s = sGood; PutU32(s, 24, 0xFFFFFFFF); return s; },
         "The update package is cut short"},
        {"signed length one short", [&] { std::string s = sGood; PutU32(s, 24, 99); return s; },
         "The update package has bytes after its signature"},
        {"a program byte changed", [&] { std::string s = sGood; s[40] ^= 1; return s; },
         "The update package's signature is not valid"},
        {"a higher version written in", [&] { std::string s = sGood; PutU16(s, 8, 9); return s; },
         "The update package's signature is not valid"},
        {"another channel written in", [&] { std::string s = sGood; PutU32(s, 28, 7); return s; },
         "The update package's signature is not valid"},
        {"a signature byte changed", [&] { std::string s = sGood; s[200] ^= 0x40; return s; },
         "The update package's signature is not valid"},
        {"a signature one byte short", [&] { std::string s = sGood.substr(0, 357); PutU16(s, 100, 255); return s; },
         "The update package's signature is not valid"},
        {"signed with another key", [&] { return sUntrusted; },
         "The update package is signed with a key that is not trusted"},
        {"signed with another key under the trusted key's id",
         [&] { std::string s = sUntrusted; s.replace(16, 8, sGood.substr(16, 8)); return s; },
         "The update package's signature is not valid"},
    };
    for (const TCase& c : aCases)
        EXPECT_EQ(c.szRefusal, Refusal(c.fnMake())) << c.szName;
}

TEST(UpdatePackageTest, SignedPackagesWithBadProgramsAreRefused)
{
    const TTestProgram client = {"Tavon.exe", "client"};
    const std::vector<uint8_t> vecKey = TestUpdatePublicKey();
    std::vector<TTestProgram> vecSeventeen;
    // Tavon.exe and Part1.dll to Part16.dll make 17 distinct, well-formed names with the client
    // among them, so the count is the one thing wrong.
    for (int i = 0; i < 17; ++i)
        vecSeventeen.push_back({i == 0 ? std::string("Tavon.exe") : "Part" + std::to_string(i) + ".dll", "x"});
    struct TCase
    {
        const char* szName;
        std::string sPart;
        const char* szRefusal;
    };
    // These parts are signed correctly in the loop below, so the signature cannot be what refuses
    // them. The empty list also lacks Tavon.exe, which shows that the count is checked before the
    // client is looked for. TAVON.EXE counts as a repeat of Tavon.exe because names are compared
    // without regard to case.
    const TCase aCases[] = {
        {"no programs", WriteSignedPart(Version(2, 0, 0, 0), {}, vecKey),
         "The update package holds 0 programs; 1 to 16 are allowed"},
        {"seventeen programs", WriteSignedPart(Version(2, 0, 0, 0), vecSeventeen, vecKey),
         "The update package holds 17 programs; 1 to 16 are allowed"},
        {"a path for a name", WriteSignedPart(Version(2, 0, 0, 0), {client, {"..\\Tavon.exe", "x"}}, vecKey),
         "The update package names a program badly"},
        {"a name twice", WriteSignedPart(Version(2, 0, 0, 0), {client, {"TAVON.EXE", "x"}}, vecKey),
         "The update package holds TAVON.EXE twice"},
        {"an empty program", WriteSignedPart(Version(2, 0, 0, 0), {client, {"Uninstall.exe", ""}}, vecKey),
         "The update package holds an empty program Uninstall.exe"},
        {"no client", WriteSignedPart(Version(2, 0, 0, 0), {{"Uninstall.exe", "x"}}, vecKey),
         "The update package holds no Tavon.exe"},
    };
    for (const TCase& c : aCases)
        EXPECT_EQ(c.szRefusal, Refusal(SignedWithTestKey(c.sPart))) << c.szName;

    // Counts and lengths that disagree with the signed length.
    std::string sTwoCounted = WriteSignedPart(Version(2, 0, 0, 0), {client}, vecKey);
    // The header now promises two programs, but the signed part ends after the first, at byte 52,
    // so the second record has nothing to read.
    PutU16(sTwoCounted, 6, 2);
    EXPECT_EQ("A program record of the update package runs past its signed part", Refusal(SignedWithTestKey(sTwoCounted)));
    std::string sLongData = WriteSignedPart(Version(2, 0, 0, 0), {client}, vecKey);
    // The offset skips the header, the name's length byte and the nine letters of Tavon.exe, and
    // lands on the data length. "client" has 6 bytes, so 7 reaches one byte past the signed part.
    PutU32(sLongData, 32 + 1 + 9, 7);
    EXPECT_EQ("A program record of the update package runs past its signed part", Refusal(SignedWithTestKey(sLongData)));
    std::string sOneCounted = WriteSignedPart(Version(2, 0, 0, 0), {client, {"Uninstall.exe", "x"}}, vecKey);
    // With one program counted, the 19 bytes of the Uninstall.exe record are left between the last
    // record read and the signature.
    PutU16(sOneCounted, 6, 1);
    EXPECT_EQ("The update package's programs do not end where its signature starts", Refusal(SignedWithTestKey(sOneCounted)));
}

TEST(UpdatePackageTest, OnlyPlainProgramNamesAreAccepted)
{
    struct TCase
    {
        std::string sName;
        bool bPlain;
    };
    // The longest accepted name has 64 characters: 60 letters and ".exe" pass, 61 do not. Device
    // names are refused in either case and with an extension, but "com" without a digit is no
    // device. The name with a zero inside needs its size of 9, or the string would end at "Tav".
    const TCase aCases[] = {
        {"Tavon.exe", true},       {"Uninstall.exe", true},    {"zlib-1_2.DLL", true},
        {std::string(60, 'a') + ".exe", true},                 {std::string(61, 'a') + ".exe", false},
        {"", false},               {".exe", false},            {"Tavon.txt", false},
        {"Tavon", false},          {"..\\Tavon.exe", false},   {"sub/Tavon.exe", false},
        {"C:Tavon.exe", false},    {"Tavon exe.exe", false},   {"con.exe", false},
        {"NUL.dll", false},        {"Com1.exe", false},        {"lpt9.exe", false},
        {"com.exe", true},         {"Tavon.exe ", false},      {std::string("Tav\0n.exe", 9), false},
    };
    // The quotes in the message make an empty name or a trailing space visible when a case fails.
    for (const TCase& c : aCases)
        EXPECT_EQ(c.bPlain, CUpdatePackage::IsPlainProgramName(c.sName)) << "\"" << c.sName << "\"";
}
