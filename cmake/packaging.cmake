# Packages made with CPack from the install rules (cmake/install.cmake):
#   Linux:   cpack -G DEB, a .deb for amd64 or, from a -m32 build, i386;
#            configure with -DCMAKE_INSTALL_PREFIX=/usr.
#   Linux, -DTARVELO_STATIC=ON: cpack -G TGZ, the static program on its own
#            (Debian's rules refuse a statically linked program in a .deb).
#   Windows: cpack -G ZIP, the program with its README and licence.
set(TARVELO_PACKAGE_CONTACT "tarvelo maintainers <tarvelo@example.org>" CACHE STRING
    "Maintainer of the .deb, as Name <address>")

set(CPACK_PACKAGE_NAME tarvelo)
set(CPACK_PACKAGE_VENDOR "the tarvelo authors")
set(CPACK_PACKAGE_CONTACT ${TARVELO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check the packed 16-bit multiplies of an x86 processor")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# On Linux the units name the program by its installed path, so a package
# holds the files where the build was configured to install them.
if(NOT WIN32)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/packaging_checks.cmake)

if(TARVELO_32BIT)
  set(TARVELO_PACKAGE_ARCHITECTURE i386)
  set(TARVELO_SYSTEM_BITS 32)
else()
  set(TARVELO_PACKAGE_ARCHITECTURE amd64)
  set(TARVELO_SYSTEM_BITS 64)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win${TARVELO_SYSTEM_BITS})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(TARVELO_STATIC)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${TARVELO_PACKAGE_ARCHITECTURE}-static)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A -m32 build on an amd64 host would otherwise be labelled amd64.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARVELO_PACKAGE_ARCHITECTURE})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The extended description, below the summary line CPack takes from
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "tarvelo checks whether an x86 processor computes PMULLW, PMULHW and PMULHUW
correctly. It executes each instruction on a fixed pseudo-random sequence of
operands, on the 64-bit MMX registers and on the SSE2, AVX2 and AVX-512BW
vector registers, recomputes every lane with scalar arithmetic and reports
every mismatch with the command line that replays it. It can test every CPU
at once, sweep all operand pairs, and write a JSON report.

A systemd timer, not enabled on installation, runs the check daily.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
      ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
      ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
