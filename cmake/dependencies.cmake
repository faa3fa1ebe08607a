# Every dependency is a Debian package installed by scripts/setup; nothing is downloaded here.

find_package(Threads REQUIRED)

find_package(Boost 1.81 CONFIG COMPONENTS url)
if(NOT Boost_FOUND)
    message(FATAL_ERROR "Boost 1.81 headers not found: run scripts/setup (packages libboost1.81-dev, libboost-url1.81-dev)")
endif()

find_package(OpenSSL 3)
if(NOT OpenSSL_FOUND)
    message(FATAL_ERROR "OpenSSL 3 not found: run scripts/setup (package libssl-dev)")
endif()

set(HALVARO_ROOTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH "Folder of the root certificates to ship")
if(NOT EXISTS "${HALVARO_ROOTS_DIR}")
    message(FATAL_ERROR "${HALVARO_ROOTS_DIR} not found: run scripts/setup (package ca-certificates)")
endif()

# The engine's release archive is gzip: its reader decompresses it with zlib, the library gzip itself is
# built on.
find_package(ZLIB 1.2.13)
if(NOT ZLIB_FOUND)
    message(FATAL_ERROR "zlib 1.2.13 not found: run scripts/setup (package zlib1g-dev)")
endif()

find_package(nlohmann_json 3.11)
if(NOT nlohmann_json_FOUND)
    message(FATAL_ERROR "nlohmann_json 3.11 not found: run scripts/setup (package nlohmann-json3-dev)")
endif()

# The benches run the agent against the test doubles, which report through GoogleTest.
if(HALVARO_BUILD_TESTS OR HALVARO_BUILD_BENCHES OR HALVARO_BUILD_FLOOD_TESTS)
    find_package(GTest)
    if(NOT GTest_FOUND)
        message(FATAL_ERROR "GoogleTest not found: run scripts/setup (packages libgtest-dev, libgmock-dev)")
    endif()
    include(GoogleTest)
endif()

if(HALVARO_BUILD_BENCHES)
    find_package(benchmark 1.7)
    if(NOT benchmark_FOUND)
        message(FATAL_ERROR "Google Benchmark 1.7 not found: run scripts/setup (package libbenchmark-dev)")
    endif()
endif()
