# The Windows build's own tests, included from tests/CMakeLists.txt. When
# cross-compiled they run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, see
# cmake/mingw-w64-*.cmake) and need bash, script and timeout from the host.
set(TARVELO_WINDOWS_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/windows)

# The console services on a real console: a console of their own, which
# Wine gives a program on a pseudo-terminal.
add_executable(tarvelo_console_tests platform/console_windows_test.cc)
target_link_libraries(tarvelo_console_tests PRIVATE tarvelo_platform gtest_main)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME windows_console.services
           COMMAND sh ${TARVELO_WINDOWS_TESTS}/on_console.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:tarvelo_console_tests>)
else()
  add_test(NAME windows_console.services COMMAND tarvelo_console_tests)
endif()
set_tests_properties(windows_console.services PROPERTIES TIMEOUT 120 ENVIRONMENT GTEST_COLOR=no)

# End-to-end runs of the built tool without a console, compared with the
# output the Linux build gives; and on a console, typed at.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  foreach(case default_run loop_arguments no_runs usage help all_cpus fault)
    add_test(NAME windows_program.${case}
             COMMAND bash ${TARVELO_WINDOWS_TESTS}/program_test.sh ${case} $<TARGET_FILE:tarvelo>
                     $<TARGET_FILE:tarvelo_defective> ${CMAKE_CROSSCOMPILING_EMULATOR})
    set_tests_properties(windows_program.${case} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
  endforeach()
  foreach(case key_ends_the_wait ctrl_c_stops_the_sweep)
    add_test(NAME windows_console_program.${case}
             COMMAND bash ${TARVELO_WINDOWS_TESTS}/console_program_test.sh ${case} ${CMAKE_CROSSCOMPILING_EMULATOR}
                     $<TARGET_FILE:tarvelo>)
    set_tests_properties(windows_console_program.${case} PROPERTIES TIMEOUT 180)
  endforeach()
endif()
