// The configuration: name=value settings from the text file "TavonApp.cfg".
//
// The process-wide database is read once, on first use, and never changes afterwards; it is
// deleted at process exit after every other holder has dropped its reference. Settings are
// strings, and an undefined setting reads as an empty string.
//
// Thread safety: GetInstance, IsDefined and GetValue may be called from any thread at once,
// and references to the database may be copied and dropped on any thread.
#pragma once

#include "Common/Misc/CountedPtr.h"

#include <string>

namespace common {

class CConfigDatabase
{
public:
    // With bIsFile the source is the path of a file to read, else the text itself (null for
    // an empty database). Throws std::runtime_error when the file is missing or cannot be
    // read, and CNamedArgsInsertException for a bad line.
    CConfigDatabase(const char* cszSource, bool bIsFile);
    virtual ~CConfigDatabase();

    bool IsDefined(const char* cszName) const;
    // Empty when neither the name nor its "!" alias is defined.
    std::string GetValue(const char* cszName) const;

protected:
    virtual void Invariant() const;

private:
    CConfigDatabase(const CConfigDatabase&) = delete;
    CConfigDatabase& operator=(const CConfigDatabase&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

class CMainConfigDatabase : public CConfigDatabase
{
public:
    CMainConfigDatabase(const char* cszSource, bool bIsFile);
    ~CMainConfigDatabase() override;

    // A new reference to the process-wide database. The first call loads the first of: the
    // program's folder's "TavonApp.cfg", "TavonApp.cfg" in the current folder, the file named
    // by the environment variable "DOVREL_CONFIG_FILE"; none gives an empty database. A load
    // that throws stores nothing, so the next call tries again.
    static arg::counted_ptr<CMainConfigDatabase> GetInstance();

protected:
    void Invariant() const override;
};

} // namespace common
