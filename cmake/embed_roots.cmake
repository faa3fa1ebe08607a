# Generates a source file that holds Debian's Mozilla root certificates as one PEM text, so that the
# program verifies peers against the set it shipped with and never reads certificate stores at run time.
# Inputs: ROOTS_DIR (folder of .crt files), OUTPUT (the .cpp to write).

file(GLOB certs "${ROOTS_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
    message(FATAL_ERROR "no root certificates under ${ROOTS_DIR}: run scripts/setup (package ca-certificates)")
endif()

set(pem "")
foreach(cert IN LISTS certs)
    file(READ "${cert}" text)
    string(APPEND pem "${text}")
    if(NOT text MATCHES "\n$")
        string(APPEND pem "\n")
    endif()
endforeach()

# The PEM text is split into raw-literal pieces that stay well under compilers' literal limits.
string(LENGTH "${pem}" total)
set(pieces "")
set(offset 0)
while(offset LESS total)
    string(SUBSTRING "${pem}" ${offset} 16000 piece)
    string(APPEND pieces "    R\"pem(${piece})pem\"\n")
    math(EXPR offset "${offset} + 16000")
endwhile()

set(content "// Generated at build time from the system's Mozilla root certificates (${count} roots). Do not edit.
#include <string_view>

namespace halvaro::net::detail {

extern const std::string_view public_roots_pem;

namespace {
constexpr char pem[] =
${pieces};
} // namespace

const std::string_view public_roots_pem{pem, sizeof(pem) - 1};

} // namespace halvaro::net::detail
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
