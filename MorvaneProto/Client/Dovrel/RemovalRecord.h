// What a removal of a cache folder has moved out of its place, written down before each move, so
// that a removal that ends half-way (the process killed, the machine off) loses nothing: every
// later removal, uninstall and start of the client finishes what the record names.
//
// A record is a file of its own in the client's folder, which only this installation writes
// ("TavonRemoval-<random>.rec"), never in the cache root, where others could plant one. The
// removal that writes it holds it open, shared for reading only, until it ends: a record another
// process can take over is one whose removal has ended. Its lines, each on the disk before the
// move it announces:
//   "Tavon removal record 1"
//   "folder|<the cache folder, as given>"
//   "room|<a room made for the removal (PathBelowFolder.h)>"
//   "into|<the name the cache folder has in the room>|<its volume>|<its file index>"
//   "inplace|<a folder on the way, renamed, below the cache folder>|<its name as given>"
//
// One record serves one thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace Zarn {

class CRemovalRecord
{
public:
    CRemovalRecord() = default;
    // Closes the record and keeps it: what it names may still be set aside.
    ~CRemovalRecord();

    // Makes a new record for the removal of sFolder; false with *psProblem in words.
    bool Begin(const std::string& sFolder, std::string* psProblem);
    // Takes over a record an earlier removal left; false when its removal still runs (it holds
    // the record) or the record cannot be read as one.
    bool TakeOver(const std::string& sPath);
    // Adds a line and has it on the disk before it returns; false when it could not.
    bool Note(const std::string& sLine);
    // Deletes the record: nothing it names stays set aside.
    bool Delete();

    const std::string& Path() const { return m_sPath; }
    const std::string& Folder() const { return m_sFolder; }
    // The lines after the folder's, as written.
    const std::vector<std::string>& Lines() const { return m_vecLines; }

    // The records in the client's folder, oldest name first; empty when there is none or the
    // folder cannot be known.
    static std::vector<std::string> LeftRecords();

private:
    CRemovalRecord(const CRemovalRecord&) = delete;
    CRemovalRecord& operator=(const CRemovalRecord&) = delete;

    std::string m_sPath;
    std::string m_sFolder;
    std::vector<std::string> m_vecLines;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
};

// The fields of a record's line ("room|C:\x" gives "room" and "C:\x").
std::vector<std::string> RecordFields(const std::string& sLine);

} // namespace Zarn
