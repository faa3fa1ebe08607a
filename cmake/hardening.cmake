# Debian's hardening flags for the optimised configurations: the release build, which the package is made
# from, and the bench build, which measures what users get. They are the set that
# `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives Debian's own packages, written here rather
# than read from dpkg-buildflags at configure time: its output also carries -g -O2 and the build folder's
# path, which would replace CMake's Release optimisation, and it follows dpkg's version (Debian 12's dpkg
# gives neither -fstack-clash-protection nor -fcf-protection, which dpkg 1.22 adds) and any DEB_*FLAGS in the
# environment, so the same tree would build differently on two machines. scripts/package-check's lintian
# step fails when the program lacks one of them (lintian's hardening-no-fortify-functions, -bindnow, -relro,
# -pie).
#
# The debug, sanitizer and fuzz builds (the Debug configuration) are left as they are: _FORTIFY_SOURCE needs
# optimisation (GCC warns at -O0), and the checked functions it calls are not those AddressSanitizer
# intercepts, so an overflow in them would go unreported there.

set(halvaro_hardened "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")

# The C library's checked forms of memcpy, snprintf, read and the rest where the size is known when
# compiling (level 2, as Debian's). Undefined first, as a compiler may define it already (Ubuntu's GCC does),
# and a second definition is a warning.
add_compile_options("$<${halvaro_hardened}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
# A canary in each function with a local array or whose locals' address is taken, and a probe of each page
# of a large stack frame, so that a frame cannot step over the guard page into other memory.
add_compile_options("$<${halvaro_hardened}:-fstack-protector-strong;-fstack-clash-protection>")
# A format string that is not a literal and has no arguments is an error.
add_compile_options("$<${halvaro_hardened}:-Wformat;-Werror=format-security>")
# Control-flow protection (Intel CET's branch-target and return markings), as Debian's "branch" feature
# gives on amd64; x86 only, as other processors do not take the flag. Our code is marked, but the linker
# marks the program only when every object it takes in is: Debian 12's C library start files (Scrt1.o,
# crti.o) are not, so there the program runs without it (hardening-check: "Control flow integrity: no").
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
    add_compile_options("$<${halvaro_hardened}:-fcf-protection>")
endif()
# Relocations resolved at load and the tables they were in made read-only then (full RELRO, BIND_NOW).
add_link_options("$<${halvaro_hardened}:-Wl,-z,relro;-Wl,-z,now>")
# The program is a position-independent executable because Debian's GCC builds one by default
# (--enable-default-pie); dpkg-buildflags adds nothing for it either, and lintian's hardening-no-pie would
# fail the package check if that changed.
