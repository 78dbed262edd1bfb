/*
 * Parses a text manifest into three lists of entries (needed for launch, ordinary, deleted) and
 * brings them into line with a directory tree. The name is the key: an entry found again under its
 * name keeps an old file id, and new files draw theirs from a running counter. A rebuild clears
 * the seen marks, scans the tree to set them, moves unmarked entries to the deleted list and
 * merges names that are both live and deleted. GetNext walks the lists through stored cursors,
 * which have to be reset after a list changes.
 */
#include "MorvaneProto/Common/Inc/Manifest.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>

namespace Zarn {

namespace {

enum ESection
{
    eNone = 0,
    eZarnDescription,
    ePackageDescription,
    eFilesRequiredForLaunch,
    eFileList,
    eDeletedFileList
};

// Same order as ESection without eNone: index 3, "<FileList>", becomes 1 + 3 = 4, which is
// eFileList. The loop in Read has the count of five written out, so a new header needs that bound
// raised too.
const char* const cszHeaders[] = {"<ZarnDescription>", "<PackageDescription>", "<FilesRequiredForLaunch>",
                                  "<FileList>", "<DeletedFileList>"};

const char* const cszWhiteSpace = " \t\r\n\v\f";

CManifestException LineError(uint32_t uLine)
{
    char szText[64];
    snprintf(szText, sizeof(szText), "Error parsing manifest file on line %d", int(uLine));
    return CManifestException(szText);
}

bool SplitKeyValue(const std::string& sLine, std::string& sKey, std::string& sValue)
{
    // Only the first "=" splits, so "Version=1=2" gives the value "1=2". Blanks are kept: "Version
    // =1" yields the key "Version ", which Read rejects.
    const size_t uEquals = sLine.find('=');
    if (uEquals == std::string::npos)
        return false;
    sKey = sLine.substr(0, uEquals);
    sValue = sLine.substr(uEquals + 1);
    return true;
}

// Leading white space and a sign, then the leading digits; 0 when there are none.
uint32_t ParseDecimal(const std::string& sText)
{
    size_t i = sText.find_first_not_of(cszWhiteSpace);
    if (i == std::string::npos)
        return 0;
    bool bNegative = false;
    if (sText[i] == '+' || sText[i] == '-')
        bNegative = sText[i++] == '-';
    uint32_t u = 0;
    // Unsigned, so a number that is too large wraps modulo 2^32 instead of failing, and "-5" comes
    // out as 4294967291. "12ab" gives 12.
    for (; i < sText.size() && sText[i] >= '0' && sText[i] <= '9'; ++i)
        u = u * 10 + uint32_t(sText[i] - '0');
    return bNegative ? 0u - u : u;
}

// A path that stays below the package's folder whatever folder it is joined to: components
// joined by single backslashes, none of them empty or made of dots and blanks only (which
// Windows reads as "." or ".."), no drive or stream colon, no forward slash.
bool IsSafeRelativePath(const std::string& sPath)
{
    if (sPath.empty() || sPath.find_first_of("/:") != std::string::npos)
        return false;
    size_t uStart = 0;
    for (;;)
    {
        const size_t uEnd = std::min(sPath.find('\\', uStart), sPath.size());
        // In "a\..\b" the second component runs from 2 to 4, and the first character there that is
        // neither dot nor blank is the backslash at 4, so the path is refused. A trailing
        // backslash is refused as an empty component.
        if (uEnd == uStart || sPath.find_first_not_of(". ", uStart) >= uEnd)
            return false;
        if (uEnd == sPath.size())
            return true;
        uStart = uEnd + 1;
    }
}

// One line of a file list: "path" [keywords] or [label=]id<TAB>path[<TAB>keywords].
bool ParseEntry(const std::string& sLine, CManifestElem& elem)
{
    size_t uRest;
    if (sLine[0] == '"')
    {
        const size_t uClose = sLine.find('"', 1);
        if (uClose == std::string::npos)
            return false;
        elem.m_sName = sLine.substr(1, uClose - 1);
        uRest = uClose + 1;
    }
    else
    {
        const size_t uTab = sLine.find('\t');
        if (uTab == std::string::npos)
            return false;
        // A "=" only after the first tab belongs to the path: the line has no label then.
        const size_t uEquals = sLine.find('=');
        // For "x=12", a tab and "bin\a.dll", the "=" is at 1 and the tab at 4, so the id text is
        // "12".
        const size_t uIdStart = (uEquals != std::string::npos && uEquals < uTab) ? uEquals + 1 : 0;
        elem.m_u32FileId = ParseDecimal(sLine.substr(uIdStart, uTab - uIdStart));
        const size_t uPathEnd = std::min(sLine.find('\t', uTab + 1), sLine.size());
        elem.m_sName = sLine.substr(uTab + 1, uPathEnd - uTab - 1);
        uRest = uPathEnd;
    }
    for (size_t uPos = uRest;;)
    {
        // A keyword starts after a tab and ends at a comma or the line's end, so one that follows
        // a comma needs its own tab. Unknown keywords are passed over without an error.
        const size_t uTab = sLine.find('\t', uPos);
        if (uTab == std::string::npos)
            break;
        const size_t uComma = sLine.find(',', uTab + 1);
        const std::string sKeyword =
            sLine.substr(uTab + 1, (uComma == std::string::npos ? sLine.size() : uComma) - uTab - 1);
        if (sKeyword == "UserConfigFile")
            elem.SetUserConfigFile(true);
        else if (sKeyword == "LockFile")
            elem.SetLocked(true);
        if (uComma == std::string::npos)
            break;
        uPos = uComma + 1;
    }
    return IsSafeRelativePath(elem.m_sName);
}

} // namespace

// Plain byte order, a prefix before the longer name: "bin" before "bin\a". Equal names must give
// false, because std::list::sort and InsertSorted need a strict ordering.
bool CompareManifestElemNames(const CManifestElem& a, const CManifestElem& b)
{
    const size_t uCommon = std::min(a.m_sName.size(), b.m_sName.size());
    const int n = memcmp(a.m_sName.data(), b.m_sName.data(), uCommon);
    return n != 0 ? n < 0 : a.m_sName.size() < b.m_sName.size();
}

CManifest::CManifest() : m_bDebug(false), m_u32NextFileId(0), m_bCancel(false)
{
    ResetCursors();
}

CManifest::CManifest(const std::string& sPath) : CManifest()
{
    Read(sPath, true);
}

CManifest::~CManifest()
{
}

void CManifest::Invariant() const
{
}

// nSection remembers which section the current line belongs to. Entries are appended to what the
// lists already hold, and an exception leaves those parsed so far in place. With bFull false,
// reading ends at the first file section and the lists stay untouched.
void CManifest::Read(const std::string& sPath, bool bFull)
{
    // Binary, so that a carriage return reaches the trimming like any other white space.
    std::ifstream in(sPath.c_str(), std::ios::in | std::ios::binary);
    if (!in)
        throw CManifestException("Cannot open manifest file");
    ResetCursors();
    uint32_t uLine = 0;
    int nSection = eNone;
    bool bHeaderSeen = false;
    std::string sLine;
    while (std::getline(in, sLine))
    {
        ++uLine;
        if (!sLine.empty() && sLine[0] == '#')
            continue;
        // On a line of white space only, the search returns npos, and npos + 1 wraps to 0, so the
        // whole line is erased.
        sLine.erase(sLine.find_last_not_of(cszWhiteSpace) + 1);
        if (sLine.empty())
            continue;
        // A line starting with "<" ends the current section and must then match a header exactly.
        // The first line that is neither blank nor a comment has to be a header too.
        if (sLine[0] == '<')
            nSection = eNone;

        if (nSection == eNone)
        {
            for (int i = 0; i < 5 && nSection == eNone; ++i)
                if (sLine == cszHeaders[i])
                    nSection = eZarnDescription + i;
            if (nSection == eNone)
                throw LineError(uLine);
            if (!bFull && nSection >= eFilesRequiredForLaunch)
                return;
            continue;
        }
        std::string sKey, sValue;
        if (nSection == eZarnDescription)
        {
            if (!SplitKeyValue(sLine, sKey, sValue) || sKey != "ZarnVersion" || sValue != "0.1")
                throw LineError(uLine);
            // Set by the version line, not by the section header: an empty ZarnDescription section
            // does not let later lines through.
            bHeaderSeen = true;
            continue;
        }
        if (!bHeaderSeen)
            throw CManifestException("No Zarn header found in manifest file");
        if (nSection == ePackageDescription)
        {
            if (!SplitKeyValue(sLine, sKey, sValue))
                throw LineError(uLine);
            if (sKey == "PackageName")
                m_sPackageName = sValue;
            else if (sKey == "Version")
                m_sVersion = sValue;
            else if (sKey == "PreviousVersion")
                m_sPreviousVersion = sValue;
            else if (sKey == "State")
                m_bDebug = sValue == "Debug";
            else
                throw LineError(uLine);
            continue;
        }
        CManifestElem elem;
        if (!ParseEntry(sLine, elem))
            throw LineError(uLine);
        // The section alone picks the list here; the element's flags, which ListFor goes by, play
        // no part.
        if (nSection == eFilesRequiredForLaunch)
            m_lstRequiredForLaunch.push_back(elem);
        else if (nSection == eFileList)
            m_lstFiles.push_back(elem);
        else
            m_lstDeletedFiles.push_back(elem);
    }
    if (bFull)
    {
        m_lstRequiredForLaunch.sort(CompareManifestElemNames);
        m_lstFiles.sort(CompareManifestElemNames);
    }
    ResetCursors();
}

bool CManifest::ReadHeader(const std::string& sPath)
{
    Read(sPath, false);
    return m_bDebug;
}

// Copies the entry, then steps the cursor. At the end it returns false, leaves elem alone and
// stays there until the cursor is reset.
bool CManifest::GetNext(TList& lst, TList::iterator& it, CManifestElem& elem)
{
    if (it == lst.end())
        return false;
    elem = *it++;
    return true;
}

void CManifest::ResetCursors()
{
    ResetRequiredForLaunchCursor();
    ResetFileCursor();
    ResetDeletedFileCursor();
}

// The lists are kept in name order by this class, but AddEntry appends and a read keeps the
// deleted list in file order, so a search never relies on the order.
CManifest::TList::iterator CManifest::FindByName(TList& lst, const std::string& sName)
{
    for (TList::iterator it = lst.begin(); it != lst.end(); ++it)
        if (it->m_sName == sName)
            return it;
    return lst.end();
}

void CManifest::InsertSorted(TList& lst, const CManifestElem& elem)
{
    TList::iterator it = lst.begin();
    while (it != lst.end() && !CompareManifestElemNames(elem, *it))
        ++it;
    lst.insert(it, elem);
}

CManifest::TList& CManifest::ListFor(const CManifestElem& elem)
{
    if (elem.IsRequiredForLaunch())
        return m_lstRequiredForLaunch;
    if (elem.IsDeleted())
        return m_lstDeletedFiles;
    return m_lstFiles;
}

void CManifest::AddEntry(CManifestElem& elem)
{
    elem.m_u32FileId = m_u32NextFileId++;
    ListFor(elem).push_back(elem);
    ResetCursors();
}

// Replaces the stored entry of the same name, moving it to another list if the flags now say so.
// The stored id wins and is copied back into the caller's elem. If no entry has the name, nothing
// changes.
void CManifest::UpdateEntry(CManifestElem& elem)
{
    TList* lists[] = {&m_lstRequiredForLaunch, &m_lstFiles, &m_lstDeletedFiles};
    for (TList* pList : lists)
    {
        TList::iterator it = FindByName(*pList, elem.m_sName);
        if (it == pList->end())
            continue;
        elem.m_u32FileId = it->m_u32FileId;
        TList& target = ListFor(elem);
        // The names are equal, so overwriting in place cannot disturb the order.
        if (&target == pList)
            *it = elem;
        else
        {
            pList->erase(it);
            InsertSorted(target, elem);
        }
        ResetCursors();
        return;
    }
}

// Polled during the scan and the merge of deleted entries. The exception passes out of
// BuildFromDirectory and leaves the lists partly updated.
void CManifest::ThrowIfCanceled() const
{
    if (m_bCancel)
        throw CManifestException("Operation canceled");
}

bool CManifest::BuildFromDirectory(const std::string& sSrcDir)
{
    ASSERT_PRE_CONDITION("NonEmptySourceDir", !sSrcDir.empty());
    // Whatever happens below, no cursor may point at an entry that moved.
    struct SResetOnExit
    {
        CManifest& m;
        ~SResetOnExit() { m.ResetCursors(); }
    } reset{*this};

    // Marks left from an earlier run would keep entries alive whose files have since gone.
    for (TList* pList : {&m_lstRequiredForLaunch, &m_lstFiles, &m_lstDeletedFiles})
        for (CManifestElem& elem : *pList)
            elem.SetSeen(false);

    ScanDirectory(sSrcDir, sSrcDir);

    for (TList* pList : {&m_lstRequiredForLaunch, &m_lstFiles})
    {
        for (TList::iterator it = pList->begin(); it != pList->end();)
        {
            if (it->IsSeen())
            {
                ++it;
                continue;
            }
            // Taken before the splice, because afterwards the iterator belongs to the deleted
            // list. Splicing moves the node itself, so the entry keeps its id.
            TList::iterator next = std::next(it);
            m_lstDeletedFiles.splice(m_lstDeletedFiles.end(), *pList, it);
            it = next;
        }
    }

    // A deleted entry whose name is also live hands over its id and goes. Suppose a name is in the
    // launch list with id 3 and in the file list with id 7: the scan marks only the first, the
    // second has just moved to the deleted list, and here the launch entry ends up with id 7.
    for (TList::iterator it = m_lstDeletedFiles.begin(); it != m_lstDeletedFiles.end();)
    {
        ThrowIfCanceled();
        TList::iterator live = FindByName(m_lstRequiredForLaunch, it->m_sName);
        if (live == m_lstRequiredForLaunch.end())
        {
            live = FindByName(m_lstFiles, it->m_sName);
            if (live == m_lstFiles.end())
            {
                ++it;
                continue;
            }
        }
        live->m_u32FileId = it->m_u32FileId;
        it = m_lstDeletedFiles.erase(it);
    }
    m_lstDeletedFiles.sort(CompareManifestElemNames);
    return true;
}

void CManifest::ScanDirectory(const std::string& sRoot, const std::string& sPath)
{
    common::CFindFile find(sPath, "*.*");
    for (std::string sName = find.GetFileName(); !sName.empty(); sName = find.FindNext() ? find.GetFileName() : "")
    {
        if (sName == "." || sName == "..")
            continue;
        ThrowIfCanceled();
        if (find.IsDirectory())
        {
            ScanDirectory(sRoot, sPath + "\\" + sName);
            continue;
        }
        // With root "C:\src" and path "C:\src\bin", substr(7) leaves "bin", so "a.dll" becomes
        // "bin\a.dll". Comparing lengths is enough, since sPath only ever extends sRoot.
        const std::string sRelative =
            sPath.size() == sRoot.size() ? sName : sPath.substr(sRoot.size() + 1) + "\\" + sName;
        TList::iterator it = FindByName(m_lstRequiredForLaunch, sRelative);
        if (it != m_lstRequiredForLaunch.end())
        {
            it->SetSeen(true);
            continue;
        }
        it = FindByName(m_lstFiles, sRelative);
        if (it != m_lstFiles.end())
        {
            it->SetSeen(true);
            continue;
        }
        it = FindByName(m_lstDeletedFiles, sRelative);
        if (it != m_lstDeletedFiles.end())
        {
            // Copied first because erase destroys the entry. A file that has come back keeps its
            // old id this way.
            CManifestElem elem = *it;
            m_lstDeletedFiles.erase(it);
            elem.SetSeen(true);
            InsertSorted(m_lstFiles, elem);
            continue;
        }
        // Created as seen, or the pass after the scan would move it straight to the deleted list.
        InsertSorted(m_lstFiles, CManifestElem(sRelative, CManifestElem::cuSeen, m_u32NextFileId++));
    }
}

} // namespace Zarn
