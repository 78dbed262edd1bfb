// A log that writes its lines to a file, or nowhere when it is given no file name.
//
// The file is opened in text mode, so each line feed reaches the file as carriage return and
// line feed. Thread safety: as for every log; Flush may be called from any thread.
#pragma once

#include "Common/Logging/Src/Log.h"

#include <cstdint>

namespace common {

class CLogFile : public CLog
{
public:
    enum EFileLogMode
    {
        eFileLogModeNoFlush = 0,
        eFileLogModeFlush = 1
    };
    // Create mode 1 appends (after an empty line); any other value starts the file anew.
    enum { eFileCreateModeAppend = 1 };

    // Throws std::runtime_error "Failed to open logfile <name>" when the file cannot be opened.
    CLogFile(const char* cszFileName, uint32_t uCreateMode, uint32_t uFlushMode);
    ~CLogFile() override;

    void Flush();

protected:
    void WriteMsg(const char* cszMsg) override;
    void Invariant() const override;
    void AfterWrite() override;

    // Writes a block of lines whole under the log's mutex and flushes it, reporting nothing
    // (a failed flush is reported by the next Write): for writers that are themselves
    // reporting an assertion.
    void WriteFlushedWithoutReport(const char* cszText);

private:
    class CFImpl;
    CFImpl* m_pFImpl;
};

} // namespace common
