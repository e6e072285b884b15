# What `cmake --install` puts on a system: the program, its man page, bash
# completion, systemd units and documentation. Package builds configure with
# -DCMAKE_INSTALL_PREFIX=/usr, so that the units name the installed program.
include(GNUInstallDirs)

# A static program for machines without the C++ runtime. Static-pie, not
# plain -static: the generated-code tests under gdb read the program as the
# position-independent executable every other build makes (GCC on Debian
# compiles for one by default), and fail on a fixed-address one.
option(TARVELO_STATIC "Link the program statically (static-pie, Linux)" OFF)
if(TARVELO_STATIC AND NOT WIN32)
  target_link_options(tarvelo PRIVATE -static-pie)
endif()

set(TARVELO_DOC_FILES README.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/report.schema.json)
  list(APPEND TARVELO_DOC_FILES docs/report.schema.json)
endif()

if(WIN32)
  # The Windows zip: the program, the README and the licence, side by side.
  install(TARGETS tarvelo RUNTIME DESTINATION .)
  install(FILES ${TARVELO_DOC_FILES} LICENSE DESTINATION .)
  return()
endif()

install(TARGETS tarvelo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${TARVELO_DOC_FILES} packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian wants the changelog compressed, under the name of a native package's.
set(TARVELO_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${TARVELO_CHANGELOG_GZ}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${TARVELO_CHANGELOG_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(tarvelo_changelog ALL DEPENDS ${TARVELO_CHANGELOG_GZ})
install(FILES ${TARVELO_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES packaging/tarvelo.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarvelo)
install(FILES deploy/prometheus/tarvelo.rules.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvelo)

set(TARVELO_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
set(TARVELO_INSTALLED_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/tarvelo)
# The system calls the service may make: a 32-bit program's are x86 ones also
# on an amd64 kernel, where "native" alone would end it at its first call.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TARVELO_SYSCALL_ARCHITECTURES "native x86")
else()
  set(TARVELO_SYSCALL_ARCHITECTURES native)
endif()
configure_file(packaging/tarvelo.service.in tarvelo.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.service packaging/tarvelo.timer DESTINATION lib/systemd/system)

# The man page, made from --help and --version at build time so that it
# cannot drift from them, plus packaging/man/tarvelo.h2m.in for what --help
# does not say. A cross build runs the program through its emulator, if any.
find_program(TARVELO_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(TARVELO_CAN_RUN_PROGRAM OFF)
else()
  set(TARVELO_CAN_RUN_PROGRAM ON)
endif()
if(TARVELO_HELP2MAN AND TARVELO_CAN_RUN_PROGRAM)
  configure_file(packaging/man/tarvelo.h2m.in tarvelo.h2m @ONLY)
  set(TARVELO_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.1.gz)
  # help2man takes the program as one shell command line.
  string(JOIN " " TARVELO_HELP_COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/man/help-output.sh
         ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:tarvelo>)
  add_custom_command(OUTPUT ${TARVELO_MAN_PAGE}
    COMMAND ${TARVELO_HELP2MAN} --no-info --output=tarvelo.1 --include=tarvelo.h2m
            "--name=check the packed 16-bit multiplies of an x86 processor"
            "${TARVELO_HELP_COMMAND}"
    COMMAND gzip -9nf tarvelo.1
    DEPENDS tarvelo ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.h2m ${PROJECT_SOURCE_DIR}/packaging/man/help-output.sh
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Generating the man page tarvelo(1)" VERBATIM)
  add_custom_target(tarvelo_man ALL DEPENDS ${TARVELO_MAN_PAGE})
  install(FILES ${TARVELO_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "No man page: help2man missing, or the program cannot run on this host")
endif()
