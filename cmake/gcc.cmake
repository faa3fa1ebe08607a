# Warnings that GCC gives wrongly when it optimises (the release and bench configurations), taken off
# halvaro_warnings for those configurations only. Each comes from the compiler's analysis after inlining and
# is reported inside Asio's, Boost.URL's or libstdc++'s headers; the debug, sanitizer and fuzz builds keep
# every warning. Included after halvaro_warnings is defined.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
endif()

set(halvaro_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

# Workaround (GCC 12 at -O2): -Wnull-dereference reports "potential null pointer dereference" on paths that
# the optimiser made up after inlining, almost all on coroutine frames: any_executor's target comparison,
# the scheduler's thread-info lookup, shared_ptr's use count, streambuf's buffer pointers, Boost.URL's view
# accessors. None of those paths can run (GCC's false positives of this warning: gcc.gnu.org/PR86172;
# Asio's: chriskohlhoff/asio#1616, seen with GCC 14 as well). The warning only works when optimising, so
# here it is left to the Clang fuzz build. Remove once the GCC in use builds the release configuration
# without it.
target_compile_options(halvaro_warnings INTERFACE $<${halvaro_optimised}:-Wno-null-dereference>)

# Workaround (GCC 12 at -O2): Asio's coroutine frames come from awaitable_frame_base's operator new and go
# back through its operator delete; after inlining GCC takes the pair for mismatched ("free called on
# pointer returned from a mismatched allocation function", gcc.gnu.org/PR109224). Remove once the GCC in
# use builds the release configuration without it.
target_compile_options(halvaro_warnings INTERFACE $<${halvaro_optimised}:-Wno-mismatched-new-delete>)

# Workaround (GCC 12 at -O2): -Wrestrict reports an overlapping memcpy of some 2^63 bytes inside
# std::string's insert, reached from "literal" + std::string (gcc.gnu.org/PR105651, a GCC 12 regression).
# Remove once the GCC in use is 13 or newer.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(halvaro_warnings INTERFACE $<${halvaro_optimised}:-Wno-restrict>)
endif()

# The builds that the tests run (Debug: the debug and sanitizer configurations) link with LLD when it is
# there: GNU ld takes about three times its processor time over these large debug binaries, and the test
# command links some forty of them. Release builds, which the package is made from, keep the system linker.
find_program(HALVARO_LLD ld.lld)
if(HALVARO_LLD)
    add_link_options($<$<CONFIG:Debug>:-fuse-ld=lld>)
else()
    message(STATUS "ld.lld not found, so the debug builds link with the system linker (scripts/setup installs lld)")
endif()
