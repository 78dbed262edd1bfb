# The keys a build trusts are build inputs, each a cache variable:
#   TAVON_UPDATE_PUBLIC_KEY  the update key's public half (DER, RSA), against which Pellorn
#                            checks update packages
#   TAVON_MASTER_PUBLIC_KEY  the master key's public half (DER, RSA-1024, 160 bytes), against
#                            which the client checks the servers' signed keys
# Without them a build embeds the test keys, whose private halves lie in the repository for
# the tests: anyone can sign with them. Such a build says so: TAVON_BUILD_KEY_DEFINITIONS
# (TAVON_TEST_UPDATE_KEY and TAVON_TEST_MASTER_KEY, 1 for a test key) go to the programs'
# version resource scripts, whose comments then say it (BuildKeys.h words it), and the client's
# activity log repeats that comment as its first line.
set(tavon_test_update_key "${CMAKE_SOURCE_DIR}/tests/MorvaneProto/Client/Pellorn/UpdateKey/TestUpdatePublicKey.der")
set(tavon_test_master_key "${CMAKE_SOURCE_DIR}/tests/Peer/MasterKey/TestMasterPublicKey.der")
set(TAVON_UPDATE_PUBLIC_KEY "${tavon_test_update_key}"
    CACHE FILEPATH "DER public key (RSA) that update packages must be signed with")
set(TAVON_MASTER_PUBLIC_KEY "${tavon_test_master_key}"
    CACHE FILEPATH "DER public key (RSA-1024, one-byte exponent, 160 bytes) embedded as the master key")

# 1 when the key file holds the test key's bytes, wherever it lies.
function(tavon_is_test_key key test_key result)
    set(${result} 0 PARENT_SCOPE)
    if(EXISTS "${key}")
        file(READ "${key}" key_hex HEX)
        file(READ "${test_key}" test_hex HEX)
        if(key_hex STREQUAL test_hex)
            set(${result} 1 PARENT_SCOPE)
        endif()
    endif()
endfunction()
tavon_is_test_key("${TAVON_UPDATE_PUBLIC_KEY}" "${tavon_test_update_key}" TAVON_TEST_UPDATE_KEY)
tavon_is_test_key("${TAVON_MASTER_PUBLIC_KEY}" "${tavon_test_master_key}" TAVON_TEST_MASTER_KEY)
set(TAVON_BUILD_KEY_DEFINITIONS TAVON_TEST_UPDATE_KEY=${TAVON_TEST_UPDATE_KEY} TAVON_TEST_MASTER_KEY=${TAVON_TEST_MASTER_KEY})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVON_UPDATE_PUBLIC_KEY}" "${TAVON_MASTER_PUBLIC_KEY}")
if(TAVON_TEST_UPDATE_KEY OR TAVON_TEST_MASTER_KEY)
    message(STATUS "This build trusts a test key (update key: ${TAVON_TEST_UPDATE_KEY}, master key: "
        "${TAVON_TEST_MASTER_KEY}); release builds set TAVON_UPDATE_PUBLIC_KEY and TAVON_MASTER_PUBLIC_KEY")
endif()
