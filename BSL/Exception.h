// The time library's own exception family. It derives from no standard exception, so
// handlers that catch only standard exceptions see these errors only through a catch-all.
//
// An exception keeps the source file and line that raised it and the arguments that fill
// the %1, %2, ... places of its class's message template. Exceptions are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace BSL {

class CException
{
public:
    virtual ~CException();

    virtual const char* GetMessageTemplate() const = 0;
    // "[Source file <file>, line <line>] " when asked for, then the template (this class's
    // own when none is given) with every %N that names an argument replaced by it.
    virtual std::string GetText(bool bWithSource, const char* cszTemplate = nullptr) const;

    const char* GetSourceFile() const { return m_cszSourceFile; }
    uint32_t GetSourceLine() const { return m_u32SourceLine; }
    const std::vector<std::string>& GetArguments() const { return m_vecArguments; }

protected:
    CException(const char* cszSourceFile, uint32_t u32SourceLine, std::vector<std::string> vecArguments = {});

    // Arguments are decimal text without leading zeros.
    static std::string Signed(int64_t i64Value);
    static std::string Unsigned(uint64_t u64Value);

private:
    const char* m_cszSourceFile;
    uint32_t m_u32SourceLine;
    std::vector<std::string> m_vecArguments;
};

class CTimePrecisionInvalid : public CException
{
public:
    CTimePrecisionInvalid(const char* cszSourceFile, uint32_t u32SourceLine, int32_t i32Precision);
    const char* GetMessageTemplate() const override;
};

} // namespace BSL
