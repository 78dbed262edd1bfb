// The converter of retail installations: its look-ups of the retailer's registry keys, the
// directory reader of the installation's pack archives (a fixed archive written by hand from the
// format's table, edge cases of the directory, and damaged archives under the mutation harness),
// and a conversion into a real cache file under the real progress dialog.
#include "MorvaneProto/Client/Dovrel/Converter.h"

#include "../Src/CacheOneFileTestSupport.h"
#include "CacheManagerTestSupport.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32Registry.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "Support/MutationHarness.h"
#include "Support/TestSupport.h"
#include "Vectors/PackVectors.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using Zarn::CConverter;
using Zarn::TPackDirectory;

namespace {

// One 64-byte directory record before it is laid out: 56 name bytes, then two 32-bit numbers. The
// name is not normalised here, so a test can pass mixed case, either separator or an overlong name
// and see what the reader makes of it.
struct TPackEntryBytes
{
    std::string sName;   // laid out as it stands: 56 bytes and more are cut to 56, no terminator
    uint32_t uOffset;
    uint32_t uLength;
};

// Appends the number lowest byte first, so 12 becomes 0C 00 00 00. The shifts fix the byte order
// whatever the host's own is.
void PutU32(std::vector<uint8_t>& vec, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        vec.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// A pack archive: header, then the directory at offset 12 (no file bytes; the directory
// reader never reads them).
std::vector<uint8_t> PackImage(const std::vector<TPackEntryBytes>& vecEntries, const char* cszMagic = "PACK")
{
    // Takes exactly four characters, so a magic passed in must have at least four; its terminating
    // zero stays out of the image.
    std::vector<uint8_t> vec(cszMagic, cszMagic + 4);
    // 12 is the size of the header itself: four bytes of magic, four of directory offset, four of
    // directory length.
    PutU32(vec, 12);
    // The length counts bytes, not entries: two entries give 128. Tests damage the header by
    // overwriting the offset at byte 4 and this length at byte 8.
    PutU32(vec, static_cast<uint32_t>(vecEntries.size() * 64));
    for (const TPackEntryBytes& e : vecEntries)
    {
        // The cut comes before the padding, so the field is 56 bytes for any name. A short name is
        // filled with zeros; one of 56 or more gets no zero at all, and its offset follows
        // directly.
        std::string sName = e.sName.substr(0, 56);
        sName.resize(56, '\0');
        vec.insert(vec.end(), sName.begin(), sName.end());
        PutU32(vec, e.uOffset);
        PutU32(vec, e.uLength);
    }
    return vec;
}

// The names differ, so the reader's refusal of duplicates cannot interfere with a test of the
// count. Entry 3, for example, is levels/part3.dat with offset 30 and length 3.
std::vector<TPackEntryBytes> NumberedEntries(uint32_t uCount)
{
    std::vector<TPackEntryBytes> vec;
    for (uint32_t u = 0; u < uCount; ++u)
        vec.push_back({"levels/part" + std::to_string(u) + ".dat", u * 10, u});
    return vec;
}

// Overwrites four bytes in place, lowest first, without growing the image: uAt + 4 must not exceed
// its size.
void SetU32At(std::vector<uint8_t>& vec, size_t uAt, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        vec[uAt + i] = static_cast<uint8_t>(u >> (8 * i));
}

// What reading an image gives: "read N", "skipped", or the refusal's text.
std::string Outcome(const std::vector<uint8_t>& vecImage, TPackDirectory& Directory)
{
    // Only std::runtime_error is turned into text. An exception outside that family leaves the
    // function and fails the calling test, so a wrong kind of error cannot pass for a refusal.
    try
    {
        if (!CConverter::ReadPackDirectory(vecImage.data(), static_cast<uint32_t>(vecImage.size()), "", Directory))
            return "skipped";
        return "read " + std::to_string(Directory.size());
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
}

TEST(PackDirectoryTest, TheHandWrittenArchiveReadsToItsDirectory)
{
    TPackDirectory Directory;
    ASSERT_TRUE(CConverter::ReadPackDirectory(packvectors::cau8Pack, sizeof packvectors::cau8Pack,
                                              packvectors::cszFolder, Directory));
    // The sizes must match before the loop below, which steps an iterator along with the table and
    // would otherwise run past the directory's end.
    ASSERT_EQ(sizeof packvectors::caExpected / sizeof packvectors::caExpected[0], Directory.size());
    // The two are compared position by position, so the expected table has to stand in the
    // directory's own iteration order.
    auto iter = Directory.begin();
    for (const packvectors::TExpectedEntry& Expected : packvectors::caExpected)
    {
        // The name that fills its 56 bytes ends there, before the offset that follows it.
        EXPECT_EQ(Expected.cszKey, iter->first);
        EXPECT_EQ(Expected.uOffset, iter->second.uOffset) << Expected.cszKey;
        EXPECT_EQ(Expected.uLength, iter->second.uLength) << Expected.cszKey;
        ++iter;
    }
}

TEST(PackDirectoryTest, EdgesOfTheDirectory)
{
    const std::vector<TPackEntryBytes> vecTwo = {{"a.dat", 1, 2}, {"b.dat", 3, 4}};
    std::vector<uint8_t> vecShortEntry = PackImage(vecTwo);
    // The whole image is 12 + 128 = 140 bytes. With 139 left the header still claims 128 directory
    // bytes, so the second entry lacks its last byte.
    vecShortEntry.pop_back();
    std::vector<uint8_t> vecUnevenLength = PackImage(vecTwo);
    // 127 bytes hold one whole entry and 63 bytes over; the case below expects the rest to be
    // dropped and one entry read.
    SetU32At(vecUnevenLength, 8, 64 + 63);
    std::vector<uint8_t> vecFarDirectory = PackImage(vecTwo);
    // An offset close to the 32-bit limit: adding the 128 directory bytes in 32 bits wraps round
    // to 112, which lies inside the 140-byte image. A bounds check made on such a sum would let it
    // through.
    SetU32At(vecFarDirectory, 4, 0xFFFFFFF0);
    std::vector<uint8_t> vecDirectoryAtEnd = PackImage(vecTwo);
    // The offset becomes 140, the first position after the image, so none of the 128 announced
    // bytes are there.
    SetU32At(vecDirectoryAtEnd, 4, static_cast<uint32_t>(vecDirectoryAtEnd.size()));
    std::vector<uint8_t> vecNoEntries = PackImage({});
    // An archive without entries is the bare 12-byte header; eleven bytes leave it one short.
    const std::vector<uint8_t> vecHeaderOnly(vecNoEntries.begin(), vecNoEntries.begin() + 11);

    // The reader has two ways to say no, and the table tells them apart. A short header, a foreign
    // magic or 4097 entries make it return false ("skipped"); a directory out of bounds or a
    // repeated name makes it throw, and the text is compared. Too many entries skip the whole
    // archive instead of reading the first 4096.
    const struct
    {
        const char* cszCase;
        std::vector<uint8_t> vecImage;
        const char* cszOutcome;
    } aCases[] = {
        {"the most entries read", PackImage(NumberedEntries(4096)), "read 4096"},
        {"one entry too many", PackImage(NumberedEntries(4097)), "skipped"},
        {"no entries", vecNoEntries, "read 0"},
        {"a length that is no whole number of entries", vecUnevenLength, "read 1"},
        {"a header cut short", vecHeaderOnly, "skipped"},
        {"another magic", PackImage(vecTwo, "PACX"), "skipped"},
        {"a magic in lower case", PackImage(vecTwo, "pack"), "skipped"},
        {"a short last entry", vecShortEntry, "Error reading pack file"},
        {"a directory beyond the end", vecFarDirectory, "Error reading pack file"},
        {"a directory starting at the end", vecDirectoryAtEnd, "Error reading pack file"},
        {"the same name twice", PackImage({{"maps/keep.map", 1, 2}, {"maps/keep.map", 3, 4}}),
         "Failed to make pack directory map"},
        {"names equal but for case and separator", PackImage({{"Maps/Keep.map", 1, 2}, {"maps\\KEEP.MAP", 3, 4}}),
         "Failed to make pack directory map"},
        {"unterminated names equal in their 56 bytes",
         PackImage({{std::string(56, 'x') + "1", 1, 2}, {std::string(56, 'x') + "2", 3, 4}}),
         "Failed to make pack directory map"},
    };
    for (const auto& Case : aCases)
    {
        // A directory that is not read whole is left as it was.
        TPackDirectory Directory;
        // The sentinel is checked both ways: it must survive a skip or an error, and must be gone
        // after a successful read, even one of no entries. So a read replaces the directory's
        // contents and does not add to them.
        Directory["sentinel"] = {7, 7};
        const std::string sOutcome = Outcome(Case.vecImage, Directory);
        // The trailing space and the comparison at position 0 matter: the error text "Error
        // reading pack file" also contains "read" but must not count as a success.
        const bool bRead = sOutcome.compare(0, 5, "read ") == 0;
        EXPECT_EQ(Case.cszOutcome, sOutcome) << Case.cszCase;
        EXPECT_EQ(!bRead, Directory.count("sentinel") == 1) << Case.cszCase;
    }
}

TEST(PackDirectoryTest, KeysCarryTheArchivesFolderAndNamesEndWithTheirField)
{
    TPackDirectory Directory;
    // The second name is 55 letters and a Z, exactly 56 bytes, so no zero separates it from its
    // offset, and a reader looking for one would run on into the numbers. The third name is empty,
    // and its key is the folder alone.
    const std::vector<uint8_t> vecImage =
        PackImage({{"Sky/Cloud.TGA", 100, 5}, {std::string(55, 'n') + "Z", 200, 6}, {"", 300, 7}});
    ASSERT_TRUE(CConverter::ReadPackDirectory(vecImage.data(), static_cast<uint32_t>(vecImage.size()), "Base\\Pak\\",
                                              Directory));
    // Checked before the look-ups, because operator[] inserts a key it does not find and would
    // change the size.
    ASSERT_EQ(3u, Directory.size());
    EXPECT_EQ(100u, Directory["base\\pak\\sky\\cloud.tga"].uOffset);
    EXPECT_EQ(200u, Directory["base\\pak\\" + std::string(55, 'n') + "z"].uOffset);
    EXPECT_EQ(7u, Directory["base\\pak\\"].uLength);
}

TEST(PackDirectoryMutationTest, DamagedArchivesAreRefusedCleanly)
{
    // The first function below builds and damages one image for each round, the second hands it to
    // the reader. A std::runtime_error is the refusal the run is told to expect.
    testsupport::CMutationRun run("pack directory", testsupport::cuDefaultMutationBudget);
    const std::vector<uint8_t> vecFixed(packvectors::cau8Pack, packvectors::cau8Pack + sizeof packvectors::cau8Pack);
    run.Run<std::runtime_error>(
        [&](testsupport::CMutant& mutant) {
            // About half the rounds start from the fixed archive and the others from generated
            // ones, so the damage meets differing entry counts and name lengths. The 1 added below
            // keeps a generated archive from being empty.
            if (mutant.Random().OneIn(2))
            {
                mutant.Bytes() = vecFixed;
            }
            else
            {
                std::vector<TPackEntryBytes> vecEntries = NumberedEntries(1 + mutant.Random().Below(6));
                // Some names fill their field, so that a read past it meets the guard.
                for (TPackEntryBytes& e : vecEntries)
                    if (mutant.Random().OneIn(3))
                        e.sName = std::string(56, static_cast<char>('a' + mutant.Random().Below(26)));
                mutant.Bytes() = PackImage(vecEntries);
            }
            // The damage comes last, on the finished image, so it can hit the magic, the header's
            // numbers and the entries alike.
            testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [&](const uint8_t* p, uint32_t u) {
            TPackDirectory Directory;
            // False is an ordinary answer for a damaged image, for instance one whose magic was
            // hit, and there is no directory to look at then.
            if (!CConverter::ReadPackDirectory(p, u, "Data\\", Directory))
                return;
            // Five characters of "Data\" and a full name field are the longest key possible; a
            // longer one would mean that a name was read beyond its 56 bytes.
            for (const auto& Entry : Directory)
                EXPECT_LE(Entry.first.size(), 5u + 56u);
        });
    // Guards the test itself: were no mutant accepted, the run would say nothing about directories
    // that are read to the end.
    EXPECT_GT(run.Accepted(), 0u);
}

// The retailer's keys in a registry of the test's own, with the installation folders in a
// temporary folder.
class CRetailRegistry
{
public:
    // The unique name keeps test runs from sharing a key, so one does not see or delete another's
    // values.
    CRetailRegistry() : m_sPath("Software\\TavonTests\\" + testsupport::UniqueName("Retail"))
    {
        HKEY hKey = nullptr;
        if (::RegCreateKeyExA(HKEY_CURRENT_USER, m_sPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey,
                              nullptr) != ERROR_SUCCESS)
            throw std::runtime_error("cannot make the test's registry key");
        // The open key is handed to the registry object as its root, and this class does not close
        // the handle itself.
        m_pRegistry.reset(new registry::CWin32Registry(hKey, m_sPath));
    }
    ~CRetailRegistry()
    {
        // The registry object has to go first: it works on the key tree that the next call
        // deletes.
        m_pRegistry.reset();
        ::RegDeleteTreeA(HKEY_CURRENT_USER, m_sPath.c_str());
    }
    registry::IRegistry& Registry() { return *m_pRegistry; }
    void SetDirectory(const std::string& sKey, const std::string& sDir)
    {
        // The path is taken below the test's own root, so although it is spelled like the
        // retailer's real key, the machine's real settings are not touched.
        const std::string sPath = "SOFTWARE\\Pavlin OnLine\\Setup\\" + sKey;
        m_pRegistry->CreateKey(sPath, false);
        m_pRegistry->SetStringValue(sPath, "Directory", sDir);
    }

private:
    std::string m_sPath;
    std::unique_ptr<registry::IRegistry> m_pRegistry;
};

TEST(RetailInstallTest, LookUpsFollowTheRetailersKeys)
{
    testsupport::CTempFolder Temp;
    const std::string sFirst = Temp / "first";
    const std::string sSecond = Temp / "second";
    // Parents stand before their sub-folders in this list, since CreateDirectoryA makes only the
    // last folder of a path.
    for (const char* cszFolder : {"first", "first\\fenward", "first\\cvc", "second"})
        ASSERT_TRUE(::CreateDirectoryA((Temp / cszFolder).c_str(), nullptr));
    // "first" holds the sub-folders of two of the three modifications, not "\bwc".
    const struct
    {
        const char* cszName;
        // The first flag stands for the key DUNMARCH pointing to "first", the second for FENWARD
        // pointing to "second". With both set, Fenwarden stays with "first" because first\fenward
        // exists, while Brackwold Classic moves on to "second".
        bool bFirstKey;
        bool bSecondKey;
        const char* cszExpectedDir;   // null: not found
    } aCases[] = {
        {"Dunmarch", true, false, "first"},
        {"Dunmarch", true, true, "first"},
        {"Dunmarch", false, true, "second"},
        {"Dunmarch", false, false, nullptr},
        {"Fenwarden", true, true, "first"},
        {"Corvel Classic", true, true, "first"},
        {"Brackwold Classic", true, true, "second"},
        {"Brackwold Classic", true, false, "first"},   // without its sub-folder, still the first key
        {"Brackwold Classic", false, true, "second"},
        {"Brackwold Classic", false, false, nullptr},
        {"dunmarch", true, true, nullptr},
        {"Dunmarch Gold", true, true, nullptr},
        {"Ferrow Racing", true, true, nullptr},
        {"", true, true, nullptr},
    };
    for (const auto& Case : aCases)
    {
        const std::string sCase = std::string(Case.cszName) + (Case.bFirstKey ? " first" : "") +
                                  (Case.bSecondKey ? " second" : "");
        // A new registry for every case, so that keys set for an earlier one cannot answer for
        // this one.
        CRetailRegistry Retail;
        if (Case.bFirstKey)
            Retail.SetDirectory("DUNMARCH", sFirst);
        if (Case.bSecondKey)
            Retail.SetDirectory("FENWARD", sSecond);
        Zarn::TApp App;
        App.Name = Case.cszName;
        // Both look-ups are run on the same keys and must agree: found here exactly when the call
        // below yields a folder.
        EXPECT_EQ(Case.cszExpectedDir != nullptr, CConverter::FindRetailInstall(App, Retail.Registry())) << sCase;
        // Filled beforehand to show that a failed look-up empties the string and does not just
        // leave it alone.
        std::string sDir = "left over";
        CConverter::GetRetailInstallDir(App, sDir, Retail.Registry());
        EXPECT_EQ(Case.cszExpectedDir ? Temp / Case.cszExpectedDir : std::string(), sDir) << sCase;
    }
}

TEST(RetailInstallTest, AValueOfAnotherTypeIsARegistryError)
{
    CRetailRegistry Retail;
    const std::string sKey = "SOFTWARE\\Pavlin OnLine\\Setup\\DUNMARCH";
    Retail.Registry().CreateKey(sKey, false);
    // The value exists under the expected name but holds a number, where the look-up wants a
    // string.
    Retail.Registry().SetUnsignedNumberValue(sKey, "Directory", 7);
    Zarn::TApp App;
    // Fenwarden's look-up reads the DUNMARCH key as well, so it meets the bad value. The error
    // must reach the caller and not be taken for "not installed".
    App.Name = "Fenwarden";
    EXPECT_THROW(CConverter::FindRetailInstall(App, Retail.Registry()), registry::CException);
}

// A pack archive holding the given files: header, their bytes, then the directory.
std::string PackArchive(const std::vector<std::pair<std::string, std::string>>& vecFiles)
{
    std::string sData;
    std::vector<TPackEntryBytes> vecEntries;
    for (const auto& File : vecFiles)
    {
        // The offset counts from the start of the archive and must be taken before the file's
        // bytes are appended. The first file lies at 12; after one of 5000 bytes the second lies
        // at 5012.
        vecEntries.push_back({File.first, static_cast<uint32_t>(12 + sData.size()),
                              static_cast<uint32_t>(File.second.size())});
        sData += File.second;
    }
    // PackImage is used here for its magic and its entries only. Its header says that the
    // directory starts at 12, which no longer holds once file bytes stand in between, so offset
    // and length are written anew below.
    std::vector<uint8_t> vecDirectory = PackImage(vecEntries);
    std::vector<uint8_t> vec(vecDirectory.begin(), vecDirectory.begin() + 4);
    PutU32(vec, static_cast<uint32_t>(12 + sData.size()));
    PutU32(vec, static_cast<uint32_t>(vecEntries.size() * 64));
    vec.insert(vec.end(), sData.begin(), sData.end());
    // Skips the 12 header bytes of the helper image and takes just the entries.
    vec.insert(vec.end(), vecDirectory.begin() + 12, vecDirectory.end());
    return std::string(vec.begin(), vec.end());
}

// Makes only the last folder of the path, so deeper parents must exist already. The result of
// making it is ignored, as the folder may be there from an earlier file; a real failure shows when
// the file cannot be written.
bool WriteRetailFile(const std::string& sRetail, const std::string& sPath, const std::string& sBytes)
{
    const size_t uSlash = sPath.rfind('\\');
    if (uSlash != std::string::npos)
        ::CreateDirectoryA((sRetail + "\\" + sPath.substr(0, uSlash)).c_str(), nullptr);
    return testsupport::WriteFileBytes(sRetail + "\\" + sPath, sBytes);
}

// A content server for one application, a cache file of it created empty, and a cache manager
// whose loader the conversion asks for the repair afterwards.
struct SConversionRig
{
    SConversionRig() : Server(cachetest::UniqueOneFileAppId(), 1)
    {
        App = loadertest::MakeApp(Server.AppId(), "Dunmarch");
        // CreateCache and Holds both open the cache under this version, so it must not change
        // between them.
        App.CurVersionId = 1;
        App.CurVersionLabel = "1.0";
        sCacheDir = Temp / "cache";
        sRetail = Temp / "retail";
        ::CreateDirectoryA(sCacheDir.c_str(), nullptr);
        ::CreateDirectoryA(sRetail.c_str(), nullptr);
    }
    // Files have to be added to the server before this call, which publishes them. The cache
    // object is local, so the new file is closed again before Convert opens it.
    void CreateCache()
    {
        Server.Publish();
        Zarn::CCacheOneFileFixedBlock Cache(sCacheDir.c_str(), 8u << 20, 8192, App.AppId, App.CurVersionId, "tester",
                                            nullptr, true, Server.Environment(nullptr));
    }
    void Convert()
    {
        // The application is made known to the test rig and then to the manager before the
        // conversion, which asks that manager for the repair.
        Manager.AddCache(App);
        Manager.m_pManager->AddApp(App, false);
        CConverter::Convert(&Manager.m_Account, Manager.m_pManager.get(), App, sCacheDir, sRetail,
                            Server.Environment(nullptr));
    }
    // Whether the cache holds the whole file, without asking the server, and what it reads.
    bool Holds(const std::string& sPath, std::string* psBytes = nullptr)
    {
        Zarn::CCacheOneFileFixedBlock Cache(sCacheDir.c_str(), App.AppId, App.CurVersionId, "tester", nullptr, true,
                                            Server.Environment(nullptr));
        // The server's copy gives the size to look for. Holds compares no contents itself; a
        // caller that cares passes psBytes and compares.
        const std::string sExpected = Server.FileBytes(sPath);
        const uint32_t uSize = static_cast<uint32_t>(sExpected.size());
        // Asks for the full range from 0, so a file copied only in part counts as not held.
        if (!Cache.IsPresent(sPath.c_str(), 0, uSize))
            return false;
        if (psBytes)
        {
            std::vector<uint8_t> vecBuf(uSize);
            uint32_t uRead = 0;
            uint32_t uUncached = 0;
            Cache.Read(sPath.c_str(), 0, uSize, vecBuf.data(), &uRead, &uUncached);
            // Only the bytes really read are returned, so a short read gives a shorter string and
            // the caller's comparison fails.
            psBytes->assign(vecBuf.begin(), vecBuf.begin() + uRead);
        }
        return true;
    }

    // Declared first and so destroyed last: the manager and the server are gone before the folder
    // that holds the cache file.
    testsupport::CTempFolder Temp;
    cachetest::COneFileServer Server;
    loadertest::SManagerRig Manager;
    Zarn::TApp App;
    std::string sCacheDir;
    std::string sRetail;
};

TEST(ConverterTest, CopiesLooseAndPackedFilesOfTheRightSizeIntoTheCache)
{
    SConversionRig Rig;
    const std::string sGame = cachetest::PatternBytes(150000, 3);   // three pieces, the last one short
    const std::string sKeep = cachetest::PatternBytes(5000, 4);
    const std::string sBoth = cachetest::PatternBytes(3000, 5);
    const std::string sOdd = cachetest::PatternBytes(2000, 6);
    // Each entry tests one rule. Keep.map has no loose copy, so only the pack can supply it.
    // both.map has the right size but other bytes, so its contents show which source was used.
    // odd.map is one byte too long, 2001 against 2000.
    const std::string sPack = PackArchive({{"Maps/Keep.map", sKeep},
                                           {"maps/both.map", std::string(sBoth.size(), 'p')},
                                           {"maps/odd.map", sOdd + "x"}});
    Rig.Server.AddFile("bin\\game.exe", sGame);
    Rig.Server.AddFile("maps\\keep.map", sKeep);
    Rig.Server.AddFile("maps\\both.map", sBoth);
    Rig.Server.AddFile("maps\\odd.map", sOdd);
    Rig.Server.AddFile("sound\\bell.wav", cachetest::PatternBytes(4000, 7));
    // The archive is itself a file of the application, so it is both copied as a loose file and
    // searched for others.
    Rig.Server.AddFile("pak0.pak", sPack);
    Rig.CreateCache();
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, "bin\\game.exe", sGame));
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, "maps\\both.map", sBoth));
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, "pak0.pak", sPack));
    // A loose file of another size than the manifest's is no source.
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, "sound\\bell.wav", "too short"));

    Rig.Convert();

    std::string sBytes;
    EXPECT_TRUE(Rig.Holds("bin\\game.exe", &sBytes));
    EXPECT_TRUE(sBytes == sGame);
    EXPECT_TRUE(Rig.Holds("maps\\keep.map", &sBytes));   // from the pack, found in lower case
    EXPECT_TRUE(sBytes == sKeep);
    EXPECT_TRUE(Rig.Holds("maps\\both.map", &sBytes));   // the loose file, not the pack's
    EXPECT_TRUE(sBytes == sBoth);
    EXPECT_TRUE(Rig.Holds("pak0.pak"));
    EXPECT_FALSE(Rig.Holds("maps\\odd.map"));    // the pack's entry has another length
    EXPECT_FALSE(Rig.Holds("sound\\bell.wav"));
    // One repair for the whole conversion, not one for each file, and it is asked for even though
    // two files found no source.
    EXPECT_EQ(1, Rig.Manager.m_Provider.File(Rig.Manager.CacheDir(Rig.App))->nRepairs);
}

// The cache lock held by another party (here another thread, for the ten seconds the opening
// waits): the application counts as running, and nothing is copied or repaired.
TEST(ConverterTest, ACacheInUseIsRefusedAsARunningApplication)
{
    SConversionRig Rig;
    const std::string sGame = cachetest::PatternBytes(1000, 3);
    Rig.Server.AddFile("bin\\game.exe", sGame);
    Rig.CreateCache();
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, "bin\\game.exe", sGame));
    HANDLE hHeld = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The lock lives in the thread's scope: it is taken before hHeld is set and released when the
    // function returns after hRelease. The 60 seconds outlast the ten of the opening, yet end the
    // thread if it is never signalled.
    std::thread Holder([&] {
        Zarn::CCacheAccessMutex Lock(Rig.App.AppId, true);
        ::SetEvent(hHeld);
        ::WaitForSingleObject(hRelease, 60000);
    });
    // Without this wait the conversion could start before the lock is taken and succeed.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hHeld, 30000));
    try
    {
        Rig.Convert();
        // Records the failure without leaving the test, so the thread is still released and joined
        // below.
        ADD_FAILURE() << "converted a cache in use";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("The application Dunmarch is already running.\n", e.what());
    }
    ::SetEvent(hRelease);
    // The thread must be finished before its events are closed, and the lock released before Holds
    // opens the same cache.
    Holder.join();
    ::CloseHandle(hHeld);
    ::CloseHandle(hRelease);
    EXPECT_FALSE(Rig.Holds("bin\\game.exe"));
    EXPECT_EQ(0, Rig.Manager.m_Provider.File(Rig.Manager.CacheDir(Rig.App))->nRepairs);
}

// Makes sLink a junction to the folder sTarget (full paths); false when the system cannot.
bool MakeJunction(const std::string& sLink, const std::string& sTarget)
{
    // The link starts as a new, empty folder, so the call fails if the name is taken. When a later
    // step fails, that folder stays behind.
    if (!::CreateDirectoryA(sLink.c_str(), nullptr))
        return false;
    // The mount point's reparse data: tag, sizes, then the target in the form "\??\C:\x" and
    // an empty print name, each followed by a zero.
    const std::string sSubstitute = "\\??\\" + sTarget;
    // Widens byte by byte to 16-bit units, which is right for plain ASCII paths only.
    std::vector<uint16_t> vecNames(sSubstitute.begin(), sSubstitute.end());
    vecNames.push_back(0);
    vecNames.push_back(0);
    // Counts bytes and leaves out the closing zero, as the reparse data wants it.
    const uint16_t u16SubstituteBytes = static_cast<uint16_t>(sSubstitute.size() * 2);
    std::vector<uint8_t> vecData;
    auto Put16 = [&](uint16_t u) {
        vecData.push_back(static_cast<uint8_t>(u));
        vecData.push_back(static_cast<uint8_t>(u >> 8));
    };
    PutU32(vecData, IO_REPARSE_TAG_MOUNT_POINT);
    // The length covers the four 16-bit fields below (8 bytes) and the names, but not the tag,
    // itself or the reserved field. For the target C:\x the substitute name has 8 characters, or
    // 16 bytes; with two zeros the names take 20, so 28 is written.
    Put16(static_cast<uint16_t>(8 + vecNames.size() * 2));
    Put16(0);
    Put16(0);
    Put16(u16SubstituteBytes);
    // The empty print name starts behind the substitute name and its zero: at 18 for the 16 bytes
    // of that example. The 0 after it is its length.
    Put16(static_cast<uint16_t>(u16SubstituteBytes + 2));
    Put16(0);
    for (uint16_t u : vecNames)
        Put16(u);
    // Backup semantics are needed to open a folder at all; the reparse flag opens the link itself
    // and not what it leads to.
    HANDLE hLink = ::CreateFileA(sLink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hLink == INVALID_HANDLE_VALUE)
        return false;
    DWORD dwReturned = 0;
    const BOOL bSet = ::DeviceIoControl(hLink, FSCTL_SET_REPARSE_POINT, vecData.data(),
                                        static_cast<DWORD>(vecData.size()), nullptr, 0, &dwReturned, nullptr);
    // The caller looks at GetLastError to tell an unsupported system from a real failure, and
    // closing the handle could overwrite it.
    const DWORD dwError = ::GetLastError();
    ::CloseHandle(hLink);
    ::SetLastError(dwError);
    // The attribute is checked too, so a system that reports success without making a link does
    // not count. After a failure the second half is not run, which keeps the error code restored
    // above.
    return bSet && (::GetFileAttributesA(sLink.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Nothing outside the retail folder is read through a junction inside it: neither a loose file
// below one nor a pack archive the search would find there, and a junction that leads back
// into the folder itself does not send the search round for ever. The search goes sixteen
// folders deep and no deeper.
TEST(ConverterTest, NothingOutsideTheRetailFolderIsRead)
{
    SConversionRig Rig;
    const std::string sLinked = cachetest::PatternBytes(4000, 9);
    const std::string sDeep = cachetest::PatternBytes(2000, 10);
    const std::string sDeeper = cachetest::PatternBytes(2100, 11);
    const std::string sInside = cachetest::PatternBytes(1000, 12);
    std::string sSixteen;
    for (int n = 1; n <= 16; ++n)
        sSixteen += "d" + std::to_string(n) + "\\";
    // The linked files have the right names, sizes and bytes for the manifest, so only the
    // junction can be the reason for refusing them. deep.dat and deeper.dat are never written
    // loose: finding them in the cache proves that their pack was found.
    const std::string sPackLinked = PackArchive({{"linked/packed.dat", sLinked}});
    const std::string sPackDeep = PackArchive({{"deep.dat", sDeep}});
    const std::string sPackDeeper = PackArchive({{"deeper.dat", sDeeper}});
    Rig.Server.AddFile("inside.dat", sInside);
    Rig.Server.AddFile("junction\\linked.dat", sLinked);
    Rig.Server.AddFile("junction\\pak1.pak", sPackLinked);
    Rig.Server.AddFile("junction\\linked\\packed.dat", sLinked);
    Rig.Server.AddFile(sSixteen + "pak2.pak", sPackDeep);
    Rig.Server.AddFile(sSixteen + "deep.dat", sDeep);
    Rig.Server.AddFile(sSixteen + "d17\\pak3.pak", sPackDeeper);
    Rig.Server.AddFile(sSixteen + "d17\\deeper.dat", sDeeper);
    Rig.CreateCache();
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, "inside.dat", sInside));
    const std::string sElsewhere = Rig.Temp / "elsewhere";
    ASSERT_TRUE(::CreateDirectoryA(sElsewhere.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(sElsewhere + "\\linked.dat", sLinked));
    ASSERT_TRUE(testsupport::WriteFileBytes(sElsewhere + "\\pak1.pak", sPackLinked));
    // Wine makes no junctions ("not supported"); there only the depth is tried.
    const bool bJunctions = MakeJunction(Rig.sRetail + "\\junction", sElsewhere) &&
                            MakeJunction(Rig.sRetail + "\\loop", Rig.sRetail);
    if (!bJunctions)
    {
        // Any error but "not supported" fails the test. It must be read before another system call
        // replaces it.
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), ::GetLastError());
        std::printf("no junctions on this system: only the search's depth is tried\n");
    }
    // Makes the whole chain at once, because WriteRetailFile creates only the last folder of a
    // path.
    common::CFileUtil::CreateDirectoryPath(Rig.sRetail + "\\" + sSixteen + "d17");
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, sSixteen + "pak2.pak", sPackDeep));
    ASSERT_TRUE(WriteRetailFile(Rig.sRetail, sSixteen + "d17\\pak3.pak", sPackDeeper));

    Rig.Convert();

    // Shows that the conversion really ran, without which the refusals below would prove nothing.
    EXPECT_TRUE(Rig.Holds("inside.dat"));
    if (bJunctions)
    {
        EXPECT_FALSE(Rig.Holds("junction\\linked.dat"));
        EXPECT_FALSE(Rig.Holds("junction\\pak1.pak"));
        EXPECT_FALSE(Rig.Holds("junction\\linked\\packed.dat"));
    }
    // The sixteenth folder is still searched and pak2.pak in it found; pak3.pak lies one deeper
    // and is not.
    EXPECT_TRUE(Rig.Holds(sSixteen + "deep.dat"));
    EXPECT_FALSE(Rig.Holds(sSixteen + "d17\\deeper.dat"));
}

// A manifest path is a source only where it stays inside the retail folder. The cache's
// manifest reader already refuses such names, so they are put to the converter's own check
// directly: each escape below reaches an existing file of the right kind outside the folder.
TEST(ConverterTest, ManifestPathsLeavingTheRetailFolderAreNoSource)
{
    testsupport::CTempFolder Temp;
    const std::string sRetail = Temp / "retail";
    ASSERT_TRUE(::CreateDirectoryA(sRetail.c_str(), nullptr));
    ASSERT_TRUE(WriteRetailFile(sRetail, "data\\inside.dat", "inside"));
    ASSERT_TRUE(::CreateDirectoryA((sRetail + "\\data\\sub").c_str(), nullptr));
    // Lies beside the retail folder, so a single step up from there reaches it. In
    // "data\..\..\outside.dat" the first step only undoes "data" and the second leaves the folder.
    const std::string sOutside = Temp / "outside.dat";
    ASSERT_TRUE(testsupport::WriteFileBytes(sOutside, "outside"));
    // Planted links: a file link shows as a plain file on some systems.
    ASSERT_TRUE(testsupport::MakeSymbolicLink(sRetail + "\\data\\linked.dat", sOutside, false));
    const std::string sElsewhere = Temp / "elsewhere";
    ASSERT_TRUE(::CreateDirectoryA(sElsewhere.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(sElsewhere + "\\outside.dat", "outside"));
    ASSERT_TRUE(testsupport::MakeSymbolicLink(sRetail + "\\out", sElsewhere, true));

    const struct
    {
        // A std::string, because three cases are built from the real outside path: the full path,
        // the same without its drive, and the drive followed by a relative path.
        std::string sPath;
        // True needs an existing plain file reached without leaving the folder, with either
        // separator. A folder, a missing file, an empty name and a name with a stream suffix are
        // no source either, though they do not all lead outside.
        bool bInside;
    } aCases[] = {
        { "data\\inside.dat", true },
        { "data/inside.dat", true },
        { "..\\outside.dat", false },
        { "data\\..\\..\\outside.dat", false },
        { "data\\sub\\..\\..\\..\\outside.dat", false },
        { "data/../../outside.dat", false },
        { "data\\..\\../outside.dat", false },
        { "data\\.\\..\\..\\outside.dat", false },
        { "data\\..", false },
        { "data\\... \\..\\..\\outside.dat", false },
        { sOutside, false },
        { sOutside.substr(2), false },
        { sOutside.substr(0, 2) + "..\\outside.dat", false },
        { "data\\inside.dat:hidden", false },
        { "data\\missing.dat", false },
        { "", false },
        { "data\\linked.dat", false },
        { "out\\outside.dat", false },
    };
    for (const auto& rCase : aCases)
        EXPECT_EQ(rCase.bInside, CConverter::IsLooseFileInsideFolder(sRetail, rCase.sPath)) << rCase.sPath;
    // The links are taken away as links while the folder still stands, so its removal does not
    // have to deal with them.
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sRetail + "\\data\\linked.dat"));
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sRetail + "\\out"));
}

TEST(ConverterTest, AMissingCacheFileIsRefusedWithoutADialog)
{
    SConversionRig Rig;
    Rig.Server.AddFile("bin\\game.exe", cachetest::PatternBytes(100, 3));
    // Publishes without CreateCache, so the server has the application but the cache folder stays
    // empty.
    Rig.Server.Publish();
    try
    {
        Rig.Convert();
        ADD_FAILURE() << "converted without a cache file";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Cache file does not exist", e.what());
    }
    // The refusal has to come before the repair request, since there is no cache file to repair.
    EXPECT_EQ(0, Rig.Manager.m_Provider.File(Rig.Manager.CacheDir(Rig.App))->nRepairs);
}

} // namespace
