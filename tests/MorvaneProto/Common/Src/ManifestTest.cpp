// The text manifest: what a file of each form reads into, the lines that are refused, entry
// updates, and the folder scan that keeps file ids across versions.
#include "MorvaneProto/Common/Inc/Manifest.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

using Zarn::CManifest;
using Zarn::CManifestElem;
using Zarn::CManifestException;

namespace {

// Writes small text manifests to a temporary folder, reads them through CManifest and compares
// what its three lists then hold. Each list is drained through its own cursor into plain entries,
// so one comparison covers names, flags, ids and order together. Failures are compared by message
// text. Later tests change a manifest in memory or scan a real folder into it, and there the order
// of steps matters, since ids and cursor positions carry over from one call to the next.
const char* const cszHeader = "<ZarnDescription>\nZarnVersion=0.1\n";

// A flat copy of one list element, so that whole lists can be compared with ==. It holds no
// reference to the manifest and stays valid when the lists change.
struct SEntry
{
    std::string sName;
    uint32_t uFlags;
    uint32_t uFileId;
    bool operator==(const SEntry& o) const { return sName == o.sName && uFlags == o.uFlags && uFileId == o.uFileId; }
};

// gtest finds this by argument-dependent lookup and prints readable entries when two lists differ.
// It has to stay in the same namespace as SEntry for that.
std::ostream& operator<<(std::ostream& os, const SEntry& e)
{
    return os << "{" << e.sName << ", " << e.uFlags << ", " << e.uFileId << "}";
}

typedef std::vector<SEntry> TEntries;

// Drains one list through a pair of member functions, so the three wrappers below share one loop.
// It resets the cursor first and so always sees the whole list, but a caller's own position in
// that list is lost.
TEntries Walk(CManifest& m, void (CManifest::*pfnReset)(), bool (CManifest::*pfnNext)(CManifestElem&))
{
    TEntries entries;
    (m.*pfnReset)();
    CManifestElem elem;
    while ((m.*pfnNext)(elem))
        entries.push_back({elem.GetName(), elem.GetFlags(), elem.GetFileId()});
    return entries;
}

TEntries Required(CManifest& m)
{
    return Walk(m, &CManifest::ResetRequiredForLaunchCursor, &CManifest::GetNextRequiredForLaunch);
}
TEntries Files(CManifest& m)
{
    return Walk(m, &CManifest::ResetFileCursor, &CManifest::GetNextFile);
}
TEntries Deleted(CManifest& m)
{
    return Walk(m, &CManifest::ResetDeletedFileCursor, &CManifest::GetNextDeletedFile);
}

class CManifestFile
{
public:
    std::string Write(const std::string& sText)
    {
        // The counter gives m0.txt, m1.txt and so on, so a later Write never overwrites a file
        // whose path was handed out before.
        const std::string sPath = m_Folder / ("m" + std::to_string(m_nCount++) + ".txt");
        testsupport::WriteFileBytes(sPath, sText);
        return sPath;
    }
    const testsupport::CTempFolder& Folder() const { return m_Folder; }

private:
    testsupport::CTempFolder m_Folder;
    int m_nCount = 0;
};

// Returns the message of a CManifestException, or "accepted" when nothing was thrown. An exception
// of another type is not caught here and fails the test in gtest.
std::string Refusal(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const CManifestException& e)
    {
        return e.GetMessageText();
    }
    return "accepted";
}

} // namespace

// One file mixes line endings, quoted and bare names, entries with and without ids, and a section
// that appears twice.
TEST(ManifestTest, ReadsEveryForm)
{
    CManifestFile file;
    const std::string sPath = file.Write(
        "# comment before the first header\r\n"
        "\n"
        "<ZarnDescription>\r\n"
        "ZarnVersion=0.1\r\n"
        "<PackageDescription>\n"
        "PackageName=Demo = Game \n"
        "Version=1.2\n"
        "PreviousVersion=\n"
        "State=Debug\n"
        "<FileList>\n"
        "12\tmaps\\b.map\tLockFile\n"
        "File=7\tmaps\\a.map\n"
        "\"quoted name.txt\"\tUserConfigFile\n"
        "3\tboth.cfg\tUserConfigFile,\tLockFile\n"
        "4\tfirst.cfg\tUserConfigFile,LockFile\n"
        "5\tpath=with equals.txt\n"
        "-2\tnegative.txt\n"
        "x\tno digits.txt\n"
        "<FilesRequiredForLaunch>\n"
        "9\tgame.exe\n"
        "8\tengine.dll\n"
        "<DeletedFileList>\n"
        "21\tz.old\n"
        "20\ta.old\n"
        "<FileList>\n"
        "30\tAaa.txt\n");
    CManifest m(sPath);
    EXPECT_EQ("Demo = Game", m.GetPackageName());   // trailing blank trimmed, the rest unchanged
    EXPECT_EQ("1.2", m.GetVersion());
    EXPECT_EQ("", m.GetPreviousVersion());
    EXPECT_TRUE(m.IsDebug());
    // The lists come out sorted by name, so engine.dll precedes game.exe although the file has
    // them the other way round. The flags are 0: the section picks the list and sets no flag bit.
    EXPECT_EQ((TEntries{{"engine.dll", 0, 8}, {"game.exe", 0, 9}}), Required(m));
    // Fields are split at tabs. "UserConfigFile," and "LockFile" in two fields give 1 | 8 = 9,
    // while "UserConfigFile,LockFile" in one field gives only 1. A key before the id, as in
    // "File=7", is dropped, but an equals sign within the path stays. An id without digits or a
    // missing one reads as 0, and -2 wraps to 0xFFFFFFFE. The second file list adds Aaa.txt to the
    // first instead of replacing it.
    EXPECT_EQ((TEntries{{"Aaa.txt", 0, 30},
                        {"both.cfg", 9, 3},
                        {"first.cfg", 1, 4},
                        {"maps\\a.map", 0, 7},
                        {"maps\\b.map", 8, 12},
                        {"negative.txt", 0, 0xFFFFFFFE},
                        {"no digits.txt", 0, 0},
                        {"path=with equals.txt", 0, 5},
                        {"quoted name.txt", 1, 0}}),
              Files(m));
    EXPECT_EQ((TEntries{{"z.old", 0, 21}, {"a.old", 0, 20}}), Deleted(m));   // file order
    EXPECT_EQ(2u, m.GetNumRequiredForLaunch());
    // 2 required, 9 ordinary and 2 deleted entries.
    EXPECT_EQ(13u, m.GetNumEntries());
}

TEST(ManifestTest, HeaderOnly)
{
    CManifestFile file;
    // Ends right after "State=", so each case supplies the whole value. The match is exact:
    // neither another case nor a longer word starting with "Debug" counts.
    const std::string sBody = std::string(cszHeader) + "<PackageDescription>\nPackageName=P\nState=";
    const struct
    {
        const char* szState;
        bool bDebug;
    } cases[] = {{"Debug", true}, {"debug", false}, {"Release", false}, {"Debug2", false}};
    for (const auto& c : cases)
    {
        const std::string sPath = file.Write(sBody + c.szState + "\n<FileList>\n1\ta.txt\n");
        // A fresh object for each case, so a debug state from an earlier case cannot carry over.
        CManifest header;
        EXPECT_EQ(c.bDebug, header.ReadHeader(sPath)) << c.szState;
        EXPECT_EQ("P", header.GetPackageName());
        EXPECT_EQ(0u, header.GetNumEntries());   // the file lists are not read
    }
    // The full read accepts a manifest that has no file lists at all.
    CManifest empty(file.Write(std::string(cszHeader) + "<PackageDescription>\nVersion=3\n"));
    EXPECT_EQ(0u, empty.GetNumEntries());
    EXPECT_EQ("3", empty.GetVersion());
}

TEST(ManifestTest, RefusedLines)
{
    CManifestFile file;
    const std::string sLineError = "Error parsing manifest file on line ";
    const struct
    {
        const char* szText;
        std::string sMessage;
    } cases[] = {
        {"<ZarnDescription>\nZarnVersion=0.2\n", sLineError + "2"},
        {"<ZarnDescription>\nZarnVersion = 0.1\n", sLineError + "2"},
        {"<ZarnDescription>\nZarnVersion\n", sLineError + "2"},
        {"<ZarnDescription>\nOther=0.1\n", sLineError + "2"},
        {"#\n\n<FileList>\n\n1\ta.txt\n", "No Zarn header found in manifest file"},
        {"<PackageDescription>\nPackageName=x\n", "No Zarn header found in manifest file"},
        {"<zarndescription>\n", sLineError + "1"},
        {"<ZarnDescription> x\n", sLineError + "1"},
        {"1\ta.txt\n", sLineError + "1"},
        {"  # not a comment\n", sLineError + "1"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<PackageDescription>\nName=x\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<PackageDescription>\nState\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n\"open quote\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1 a.txt\n", sLineError + "4"},
        // Paths that would leave the package's folder.
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1\t..\\a.txt\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1\tmaps\\..\\..\\a.txt\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1\t\\windows\\a.txt\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1\tc:\\a.txt\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1\tc:a.txt\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n1\tmaps/../a.txt\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<DeletedFileList>\n\"maps\\\\a.txt\"\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FilesRequiredForLaunch>\n\"maps\\. .\\a.txt\"\n", sLineError + "4"},
        {"<ZarnDescription>\nZarnVersion=0.1\n<FileList>\n\"\"\n", sLineError + "4"},
    };
    for (const auto& c : cases)
    {
        const std::string sPath = file.Write(c.szText);
        EXPECT_EQ(c.sMessage, Refusal([&] { CManifest m(sPath); })) << c.szText;
    }
    EXPECT_EQ("Cannot open manifest file", Refusal([&] { CManifest m(file.Folder() / "absent.txt"); }));

    // What was read before the failure stays.
    CManifest m;
    const std::string sPath = file.Write(std::string(cszHeader) + "<FileList>\n1\tb.txt\n2\ta.txt\n3\t..\\x\n");
    EXPECT_NE("accepted", Refusal([&] { m.Read(sPath, true); }));
    EXPECT_EQ((TEntries{{"b.txt", 0, 1}, {"a.txt", 0, 2}}), Files(m));
}

TEST(ManifestTest, AddAndUpdateEntries)
{
    CManifestFile file;
    CManifest m(file.Write(std::string(cszHeader) + "<FileList>\n5\ta.txt\n6\tc.txt\n<DeletedFileList>\n7\tgone.txt\n"));
    // Set above the ids in the file, so a newly assigned id is easy to tell from a kept one.
    m.SetNextFileId(40);

    CManifestElem added("b.txt", 0, 99);
    // The id passed in is ignored: 99 becomes 40 and is written back into the caller's element.
    // run.exe then gets 41, and its flag puts it in the required list.
    m.AddEntry(added);
    EXPECT_EQ(40u, added.GetFileId());
    CManifestElem required("run.exe", CManifestElem::cuRequiredForLaunch, 0);
    m.AddEntry(required);
    EXPECT_EQ((TEntries{{"a.txt", 0, 5}, {"c.txt", 0, 6}, {"b.txt", 0, 40}}), Files(m));   // appended
    EXPECT_EQ((TEntries{{"run.exe", 2, 41}}), Required(m));

    // Same list: replaced in place, with the entry's id.
    CManifestElem locked("c.txt", CManifestElem::cuLocked, 0);
    // The entry is looked up by name, and its flags are replaced while its old id is written back
    // to the caller.
    m.UpdateEntry(locked);
    EXPECT_EQ(6u, locked.GetFileId());
    // To another list: removed here, placed by name there.
    CManifestElem toDeleted("a.txt", CManifestElem::cuDeleted, 0);
    m.UpdateEntry(toDeleted);
    CManifestElem back("gone.txt", CManifestElem::cuRequiredForLaunch, 0);
    m.UpdateEntry(back);
    CManifestElem unknown("nowhere.txt", 0, 3);
    // A name in none of the lists is not added, so the id 3 appears nowhere below.
    m.UpdateEntry(unknown);
    EXPECT_EQ((TEntries{{"c.txt", 8, 6}, {"b.txt", 0, 40}}), Files(m));
    // gone.txt arrived after run.exe but stands before it, because a move between lists inserts by
    // name where AddEntry appends.
    EXPECT_EQ((TEntries{{"gone.txt", 2, 7}, {"run.exe", 2, 41}}), Required(m));
    EXPECT_EQ((TEntries{{"a.txt", 4, 5}}), Deleted(m));
    // Three entries read and two added; the updates only move or replace.
    EXPECT_EQ(5u, m.GetNumEntries());
}

TEST(ManifestTest, CursorsStartOverAfterAChange)
{
    CManifestFile file;
    CManifest m(file.Write(std::string(cszHeader) + "<FileList>\n1\ta.txt\n2\tb.txt\n"));
    CManifestElem elem;
    m.ResetFileCursor();
    ASSERT_TRUE(m.GetNextFile(elem));
    ASSERT_TRUE(m.GetNextFile(elem));
    EXPECT_EQ("b.txt", elem.GetName());
    // The entry under the cursor leaves the list; the cursor must not be left on it.
    CManifestElem moved("b.txt", CManifestElem::cuDeleted, 0);
    m.UpdateEntry(moved);
    // No reset is called here. The cursor had passed both entries, so getting a.txt again shows
    // that the change sent it back to the start.
    ASSERT_TRUE(m.GetNextFile(elem));
    EXPECT_EQ("a.txt", elem.GetName());
    EXPECT_FALSE(m.GetNextFile(elem));
}

TEST(ManifestTest, FolderScanKeepsFileIds)
{
    CManifestFile file;
    testsupport::CTempFolder app;
    // Parent before child, since CreateDirectoryA does not create missing intermediate folders.
    CreateDirectoryA((app / "maps").c_str(), nullptr);
    CreateDirectoryA((app / "maps\\deep").c_str(), nullptr);
    for (const char* szName : {"game.exe", "maps\\a.map", "maps\\deep\\b.map", "old.txt"})
        ASSERT_TRUE(testsupport::WriteFileBytes(app / szName, szName));
    CManifest m(file.Write(std::string(cszHeader)
                           + "<FilesRequiredForLaunch>\n1\tgame.exe\n"
                             "<FileList>\n2\tmaps\\a.map\n3\tmissing.txt\n"
                             "<DeletedFileList>\n4\told.txt\n5\tmaps\\deep\\b.map\n6\tgame.exe\n"));
    // The ids in the file end at 6. The first scan finds known names only and uses up no new id,
    // so 10 is still free for new.txt in the second scan.
    m.SetNextFileId(10);
    const uint32_t cuSeen = CManifestElem::cuSeen;

    ASSERT_TRUE(m.BuildFromDirectory(app.Path()));
    EXPECT_EQ((TEntries{{"game.exe", cuSeen, 6}}), Required(m));   // takes the id of its deleted twin
    // Files found on disk leave the deleted list and bring their old ids with them: 5 for b.map
    // and 4 for old.txt.
    EXPECT_EQ((TEntries{{"maps\\a.map", cuSeen, 2}, {"maps\\deep\\b.map", cuSeen, 5}, {"old.txt", cuSeen, 4}}),
              Files(m));
    // Listed but not on disk, so the scan moved it here with its id and without the seen flag.
    EXPECT_EQ((TEntries{{"missing.txt", 0, 3}}), Deleted(m));

    // A file goes, a new one comes: the first moves to the deleted list with its id, the new
    // one gets the next id; putting the first back returns it with the same id.
    ASSERT_TRUE(DeleteFileA((app / "maps\\a.map").c_str()));
    ASSERT_TRUE(testsupport::WriteFileBytes(app / "new.txt", "n"));
    ASSERT_TRUE(m.BuildFromDirectory(app.Path()));
    // The seen flag that a.map got from the first scan is gone, so the flag tells only of the
    // latest scan.
    EXPECT_EQ((TEntries{{"maps\\a.map", 0, 2}, {"missing.txt", 0, 3}}), Deleted(m));
    EXPECT_EQ((TEntries{{"maps\\deep\\b.map", cuSeen, 5}, {"new.txt", cuSeen, 10}, {"old.txt", cuSeen, 4}}), Files(m));

    ASSERT_TRUE(testsupport::WriteFileBytes(app / "maps\\a.map", "again"));
    ASSERT_TRUE(m.BuildFromDirectory(app.Path()));
    EXPECT_EQ((TEntries{{"maps\\a.map", cuSeen, 2},
                        {"maps\\deep\\b.map", cuSeen, 5},
                        {"new.txt", cuSeen, 10},
                        {"old.txt", cuSeen, 4}}),
              Files(m));
    EXPECT_EQ((TEntries{{"missing.txt", 0, 3}}), Deleted(m));

    // A cancel set beforehand is not cleared when a scan starts; the scan ends with the manifest's
    // exception.
    m.SetCancel(true);
    EXPECT_EQ("Operation canceled", Refusal([&] { m.BuildFromDirectory(app.Path()); }));
}

// Flipped, cut and lengthened manifest files meet nothing but the manifest's own exception, and
// whatever is read holds only paths that stay inside the package's folder.
TEST(ManifestMutationTest, DamagedFilesOnlyEverRaiseTheManifestException)
{
    CManifestFile file;
    const std::string sValid = std::string(cszHeader)
                               + "<PackageDescription>\nPackageName=P\nVersion=2\nState=Debug\n"
                                 "<FilesRequiredForLaunch>\n1\tgame.exe\tLockFile\n"
                                 "<FileList>\nF=2\tmaps\\a.map\tUserConfigFile,\tLockFile\n\"b c.txt\"\n"
                                 "<DeletedFileList>\n3\told\\x.dat\n";
    // The fixed seed makes each run produce the same damaged files, so a failing round can be
    // repeated.
    std::mt19937 random(31415);
    // Characters that have a meaning in the format or in a path, so that edits hit the parser's
    // decisions more often than random bytes would. The closing zero is an element of its own and
    // sizeof counts it.
    const char cInteresting[] = {'\\', '.', '\t', '"', '=', '<', '>', '\n', '\r', ':', '/', ',', '#', ' ', '\0'};
    for (int nRound = 0; nRound < 300; ++nRound)
    {
        std::string s = sValid;
        for (int i = 0, n = 1 + int(random() % 4); i < n; ++i)
        {
            const size_t uAt = random() % s.size();
            switch (random() % 3)
            {
            case 0: s[uAt] = cInteresting[random() % sizeof(cInteresting)]; break;
            // erase stops at the end of the string, so a count reaching past it is harmless.
            case 1: s.erase(uAt, 1 + random() % 8); break;
            default: s.insert(uAt, 1, cInteresting[random() % sizeof(cInteresting)]); break;
            }
            // An erase can remove everything, and the next edit takes a remainder by the size,
            // which must not be zero.
            if (s.empty())
                s = "#";
        }
        const std::string sPath = file.Write(s);
        // Declared outside the try block, so that entries read before a refusal are checked as
        // well.
        CManifest m;
        try
        {
            m.Read(sPath, true);
        }
        catch (const CManifestException&)
        {
        }
        for (const TEntries& entries : {Required(m), Files(m), Deleted(m)})
        {
            for (const SEntry& e : entries)
            {
                EXPECT_EQ(std::string::npos, e.sName.find_first_of(":/")) << e.sName;
                // Every component holds something besides dots and blanks.
                std::istringstream parts(e.sName + "\\");
                std::string sPart;
                // The backslash appended above matters: without it getline would yield no part for
                // an empty name, and would miss the empty last part of "maps\". With it both give
                // an empty part, for which find_first_not_of returns npos, and the check fails as
                // it should.
                while (std::getline(parts, sPart, '\\'))
                    EXPECT_NE(std::string::npos, sPart.find_first_not_of(". ")) << e.sName;
            }
        }
    }
}
