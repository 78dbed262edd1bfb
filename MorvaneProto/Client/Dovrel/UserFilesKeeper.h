// The user's files that a conversion may change, kept as they were until it has succeeded: a
// conversion that fails, is cancelled or is ended leaves them as before (a file that was not
// there goes again), so that the next attempt converts the user's own files, and only once.
// Each copy is made beside its file ("<name>.tvnkeep"), listed first among the files the client
// wrote in the folder, so that a copy a crash leaves behind goes with the folder. A copy goes
// back into its file in place, never renamed over it (CPathBelowFolder::WriteInPlace): a link,
// a folder or a second name at the file's name then is left as it is, and the copy stays.
//
// Threads: one object belongs to one thread (the version change's worker).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace Zarn {

class CUserFilesKeeper
{
public:
    // *pbAllPutBack says, once the keeper goes without Commit, whether every file is as before.
    CUserFilesKeeper(const std::string& sAppDir, bool* pbAllPutBack);
    // Without Commit: puts each kept file back (or deletes one that was not there).
    ~CUserFilesKeeper();
    // Before the conversion starts; throws when a copy cannot be made, so that nothing runs.
    void Keep(const std::vector<std::string>& vecNames);
    // The conversion succeeded: its files stay, the copies go.
    void Commit();

private:
    CUserFilesKeeper(const CUserFilesKeeper&) = delete;
    CUserFilesKeeper& operator=(const CUserFilesKeeper&) = delete;
    struct TKept
    {
        std::string sName;
        std::string sPath;
        bool bExisted;
    };

    static bool IsGone(DWORD dwError) { return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND; }
    std::string Refusal(const std::string& sName, const std::string& sWhat) const;
    std::string ErrorOf(const std::string& sName, const std::string& sPath, DWORD dwError) const;
    void MakeCopy(const std::string& sName);
    static DWORD CopyBytes(HANDLE hFrom, HANDLE hTo);
    bool PutBack(const TKept& Kept) const;

    std::string m_sAppDir;
    bool* m_pbAllPutBack;
    bool m_bCommitted;
    std::vector<TKept> m_vecKept;
};

} // namespace Zarn
