# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE).
# A .deb installs under /usr: built from a tree configured for another prefix,
# its units would name a program that is not where the package puts it, or
# the package would install into /usr/local, which Debian's rules forbid.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "a .deb needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(this one has ${CPACK_PACKAGING_INSTALL_PREFIX})")
endif()
