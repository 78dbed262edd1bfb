// What the cache manager needs of the account facade: the logged-on user, where the client's
// keys lie, the cache root and one setting. The account facade implements it.
#pragma once

// Before the class: the system's GetUserName macro then renames it the same way everywhere.
#include <windows.h>

#include <string>

namespace Zarn {

class ICacheAccount
{
public:
    virtual ~ICacheAccount() {}
    // Empty when nobody is logged on.
    virtual std::string GetUserName() const = 0;
    // The key under which the client's keys lie ("Client").
    virtual std::string GetRootRegKey() const = 0;
    // The cache root folder.
    virtual std::string GetRootDirPath() const = 0;
    // The user's "AcceptDefaultCacheSize"; true when the value is absent.
    virtual bool GetAcceptDefaultCacheSize() const = 0;
};

} // namespace Zarn
