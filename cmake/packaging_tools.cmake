# Read by cpack when it makes a package: the tools the Debian package's dependency list is computed with.
find_program(HALVARO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT HALVARO_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found, so the package's dependencies cannot be read: run "
                        "scripts/setup (package dpkg-dev)")
endif()
