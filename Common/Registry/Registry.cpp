/*
 * Implements the by-path operations once for the backends, on top of the virtual OpenKey,
 * KeyExists, DeleteKey and DeleteKeyTree. A value operation opens the key, makes one call on it
 * and lets go of it, so two operations in a row do not form one step. The no-throw deletes wrap
 * the throwing ones.
 */
#include "Common/Registry/Registry.h"

#include "Common/Registry/RegistryExceptions.h"

namespace registry {

void IRegistry::DeleteKeyNoThrow(const std::string& sSubKeyName)
{
    try
    {
        DeleteKey(sSubKeyName);
    }
    catch (const CException&)
    {
    }
}

void IRegistry::DeleteKeyTreeNoThrow(const std::string& sSubKeyName)
{
    try
    {
        DeleteKeyTree(sSubKeyName);
    }
    catch (const CException&)
    {
    }
}

void IRegistry::SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, const uint8_t* pu8Data,
                               uint32_t uBytes)
{
    // The temporary handle lives to the end of the full expression, so the key stays held during
    // the call and is given up right after, also when the call throws.
    OpenKey(sKeyPath)->SetBinaryValue(sValueName, pu8Data, uBytes);
}

void IRegistry::SetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName, uint32_t u32Value)
{
    OpenKey(sKeyPath)->SetUnsignedNumberValue(sValueName, u32Value);
}

void IRegistry::SetStringValue(const std::string& sKeyPath, const std::string& sValueName, const std::string& sValue)
{
    OpenKey(sKeyPath)->SetStringValue(sValueName, sValue);
}

void IRegistry::GetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, uint8_t* pu8Data,
                               uint32_t uBufSize, uint32_t* puBytesRead)
{
    OpenKey(sKeyPath)->GetBinaryValue(sValueName, pu8Data, uBufSize, puBytesRead);
}

void IRegistry::GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                       uint32_t* pu32UnsignedNumber)
{
    OpenKey(sKeyPath)->GetUnsignedNumberValue(sValueName, pu32UnsignedNumber);
}

void IRegistry::GetStringValue(const std::string& sKeyPath, const std::string& sValueName, std::string& sValue)
{
    OpenKey(sKeyPath)->GetStringValue(sValueName, sValue);
}

void IRegistry::DeleteValue(const std::string& sKeyPath, const std::string& sValueName)
{
    OpenKey(sKeyPath)->DeleteValue(sValueName);
}

void IRegistry::DeleteValueNoThrow(const std::string& sKeyPath, const std::string& sValueName)
{
    // Catches everything, where the key deletes above let exceptions outside registry::CException
    // through.
    try
    {
        DeleteValue(sKeyPath, sValueName);
    }
    catch (...)
    {
    }
}

bool IRegistry::ValueExists(const std::string& sKeyPath, const std::string& sValueName)
{
    // A missing key answers false without reaching OpenKey; the empty path is the top key, so it
    // skips the check.
    if (!sKeyPath.empty() && !KeyExists(sKeyPath))
        return false;
    return OpenKey(sKeyPath)->ValueExists(sValueName);
}

} // namespace registry
