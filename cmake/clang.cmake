# What a Clang build (the fuzz configuration) needs beyond the GCC builds.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    if(HALVARO_BUILD_FUZZERS)
        message(FATAL_ERROR "the fuzz targets need Clang: configure with the fuzz preset (package clang-16)")
    endif()
    return()
endif()

if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "Clang ${CMAKE_CXX_COMPILER_VERSION} cannot compile libstdc++'s std::expected "
                        "(it lacks conditionally trivial special members): use Clang 16 or newer "
                        "(package clang-16)")
endif()

# Workaround (libstdc++ 12 with Clang 16 to 18): <expected> is offered only when __cpp_concepts is at least
# 202002L. These Clang versions implement what the header needs but still report 201907L
# (llvm/llvm-project#57524, raised in Clang 19), so the header would come out empty. Remove once the fuzz
# configuration's compiler is Clang 19 or newer.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# Workaround (Clang 16 with Boost.Beast before 1.84): Clang 16 takes the constrained friend declaration of
# ssl_stream's async_teardown and its definition for two functions, so every WebSocket read and close over
# TLS is ambiguous (llvm/llvm-project#60749; Beast dropped the constraint in boostorg/beast#2683). Without
# Asio's concepts the constraint is a plain template parameter. Given to every file alike, as Asio is
# compiled once for all of them. The fuzz targets do not reach that code; the whole tree needs it. Remove
# once the Clang used is 17 or newer, or Boost is 1.84 or newer.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17 AND Boost_VERSION VERSION_LESS 1.84)
    add_compile_definitions(BOOST_ASIO_DISABLE_CONCEPTS)
endif()

if(HALVARO_BUILD_FUZZERS)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
    check_cxx_source_compiles([[
        #include <cstddef>
        #include <cstdint>
        extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
    ]] HALVARO_HAVE_LIBFUZZER)
    unset(CMAKE_REQUIRED_FLAGS)
    if(NOT HALVARO_HAVE_LIBFUZZER)
        message(FATAL_ERROR
                "Clang's libFuzzer runtime not found: run scripts/setup (package libclang-rt-16-dev)")
    endif()
endif()
