# Installed dependencies (tools/setup.sh puts them in place).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(cryptopp STATIC IMPORTED GLOBAL)
set_target_properties(cryptopp PROPERTIES
    IMPORTED_LOCATION ${TAVON_DEPS_DIR}/cryptopp-${CMAKE_SYSTEM_PROCESSOR}/lib/libcryptopp.a
    INTERFACE_INCLUDE_DIRECTORIES ${TAVON_DEPS_DIR}/cryptopp-${CMAKE_SYSTEM_PROCESSOR}/include
    INTERFACE_LINK_LIBRARIES "ws2_32")
if(NOT EXISTS ${TAVON_DEPS_DIR}/cryptopp-${CMAKE_SYSTEM_PROCESSOR}/lib/libcryptopp.a)
    message(FATAL_ERROR "Crypto++ is missing from ${TAVON_DEPS_DIR}: run tools/setup.sh")
endif()
