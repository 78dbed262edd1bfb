// CResourceException: a window, page or other resource that the system refused to make.
#pragma once

#include <stdexcept>
#include <string>

class CResourceException : public std::runtime_error
{
public:
    explicit CResourceException(const std::string& sWhat) : std::runtime_error(sWhat) {}
};
