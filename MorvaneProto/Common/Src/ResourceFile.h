// One resource list file of an application ("reslists\<name>.lst"), read whole through the
// application's cache the first time an item is asked of it and handed out one item a line.
//
// A line is "name", "name,offset" or "name,offset,length": a path inside the application and
// a byte extent of that file; a missing offset is 0 and a missing length 0xFFFFFFFF (the rest
// of the file). Lines end at CR, LF or NUL; line breaks after a line are skipped, so blank
// lines between items cost nothing, but an empty line before the first item, a NUL byte, the
// end of the file, a line of 120 characters or more, or a line that is not an item end the
// list. The lists come with the application's content and are read on the loader thread, so
// a damaged list is a logged error ("ResourceFile" group, "Error" context), never a box.
//
// A value type: a copy has a contents buffer and read position of its own and shares the
// cache pointer, which it does not own. No lock: its group and master list serialise it.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

class ICache;

class CResourceFile
{
public:
    // Callers' name buffers hold this many bytes; a line (with its terminating zero) fits
    // the line buffer.
    enum { cuNameBufSize = 260, cuLineBufSize = 120 };

    CResourceFile();
    // The buffer of uSize bytes is made now, filled only when the first item is asked for.
    CResourceFile(const std::string& sResName, const std::string& sFileName, uint32_t uSize, ICache* pCache);
    CResourceFile(const CResourceFile& other);
    CResourceFile& operator=(const CResourceFile& other);
    ~CResourceFile();

    // The next item: the list's name, the item's file, offset and length. False at the end of
    // the list, which is final. Exceptions of the cache's reads pass to the caller.
    bool GetNext(char* szListNameBuf, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen);

    virtual void Invariant() const;

    const std::string& GetResName() const { return m_sResName; }
    const std::string& GetFileName() const { return m_sFileName; }
    uint32_t GetSize() const { return m_uSize; }

    // The scanning rules on their own, over bytes of any origin.
    enum ELineResult
    {
        eLineRead,      // a line, possibly empty, is in the buffer
        eLineEnd,       // the position is at or past the end
        eLineTooLong    // the line does not fit the buffer; its start is in the buffer
    };
    // Copies the line at *puPos into szBuf (uBufSize > 0) and moves *puPos past it and the line
    // breaks that follow.
    static ELineResult ReadLine(const uint8_t* pu8Contents, uint32_t uSize, uint32_t* puPos, char* szBuf,
                                uint32_t uBufSize);

    enum EItemResult
    {
        eItem,
        eItemNoName,          // the line starts with a comma
        eItemNumberTooLarge   // an offset or length beyond 32 bits, or negative
    };
    // Reads "name[,offset[,length]]" from a line shorter than cuLineBufSize; the name buffer
    // holds cuNameBufSize bytes. On eItem the three outputs are set; otherwise szNameBuf is
    // the empty text and the numbers are left alone.
    static EItemResult ScanItem(const char* szLine, char* szNameBuf, uint32_t* puOffset, uint32_t* puLen);

private:
    void Load();
    bool ReadLine(char* szBuf, uint32_t uBufSize);

    std::string m_sResName;
    std::string m_sFileName;
    uint32_t m_uSize;
    uint8_t* m_pu8Contents;
    uint32_t m_uCurPos;
    bool m_bLoaded;
    ICache* m_pCache;
};

} // namespace Zarn
