# The Debian package of the desktop program, made by CPack from a release build:
#   cmake --build --preset release && cpack --config build/release/CPackConfig.cmake -B build/release/package
# It holds what `cmake --install` puts under /usr. Its library dependencies are read from the program's
# ELF file by dpkg-shlibdeps (package dpkg-dev), so they follow whatever the build links, with the minimum
# versions Debian's own symbol files give, instead of a hand-kept list that drifts.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvaro-node-agent)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR halvaro)
# The vendor publishes no contact address, so the default names it with an address under .invalid, a name
# reserved never to resolve: the field has the form Debian asks for, and mail sent to it cannot reach a
# stranger. Whoever distributes the package sets their own.
set(HALVARO_PACKAGE_MAINTAINER "Halvaro <packages@halvaro.invalid>"
    CACHE STRING "The Debian package's Maintainer field: a name and a mail address, \"Name <address>\"")
if(NOT HALVARO_PACKAGE_MAINTAINER MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    message(FATAL_ERROR "HALVARO_PACKAGE_MAINTAINER is \"${HALVARO_PACKAGE_MAINTAINER}\": it must be a name and "
                        "a mail address, as in \"Halvaro <packages@halvaro.invalid>\"")
endif()
set(CPACK_PACKAGE_CONTACT "${HALVARO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVARO_PACKAGE_MAINTAINER}")
# The summary is the Description field's first line; the rest is broken into lines Debian's tools show as
# they are (at most 80 columns).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Run this computer as a worker node of the Halvaro inference network")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Halvaro Node Agent registers the machine with the network's backend, stays\n"
    "connected to it, and runs the inference tasks it assigns (chat, completion,\n"
    "embedding) on a local Ollama engine or an OpenAI-style API.\n"
    "\n"
    "A desktop window guides the first start (hardware, model recommendation,\n"
    "engine and model installation) and shows the node's dashboard, wallet,\n"
    "metrics, tasks, logs and settings.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The page is embedded and its fonts travel with it; nvidia-smi, when present, only adds the graphics card to
# the hardware description, and the engine's archive is unpacked with tar, which every Debian system has.

# Without dpkg-shlibdeps CPack would make a package that declares no dependency at all; this stops it.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/packaging_tools.cmake")

include(CPack)
