// What a build built with a test key says of itself, for a packager to see: the comments of
// its programs' version resources (which the client's activity log repeats as its first line).
// The build defines TAVON_TEST_UPDATE_KEY and TAVON_TEST_MASTER_KEY for the resource scripts
// that include this file (cmake/BuildKeys.cmake), so it holds only preprocessor lines.
#pragma once

#if TAVON_TEST_UPDATE_KEY && TAVON_TEST_MASTER_KEY
#define TAVON_BUILD_KEYS_NOTE "Built with the test update key and the test master key: not for release"
#elif TAVON_TEST_UPDATE_KEY
#define TAVON_BUILD_KEYS_NOTE "Built with the test update key: not for release"
#elif TAVON_TEST_MASTER_KEY
#define TAVON_BUILD_KEYS_NOTE "Built with the test master key: not for release"
#else
#define TAVON_BUILD_KEYS_NOTE ""
#endif

// Pellorn carries only the update key.
#if TAVON_TEST_UPDATE_KEY
#define TAVON_UPDATER_KEYS_NOTE "Built with the test update key: not for release"
#else
#define TAVON_UPDATER_KEYS_NOTE ""
#endif
