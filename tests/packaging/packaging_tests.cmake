# Tests of what the install rules ship beside the program (cmake/install.cmake).
find_program(TARVELO_BASH bash)
if(TARVELO_BASH AND EXISTS /usr/share/bash-completion/bash_completion)
  add_test(NAME packaging.bash_completion
           COMMAND ${TARVELO_BASH} ${CMAKE_CURRENT_LIST_DIR}/completion_test.sh
                   ${PROJECT_SOURCE_DIR}/packaging/tarvelo.bash-completion $<TARGET_FILE:tarvelo>)
endif()
find_program(TARVELO_MAN man)
if(TARGET tarvelo_man AND TARVELO_MAN)
  add_test(NAME packaging.man_page
           COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/man_page_test.sh ${TARVELO_MAN_PAGE} $<TARGET_FILE:tarvelo>)
endif()
# The Slurm scripts of deploy/slurm around the tool, with stub scontrol and srun.
if(TARVELO_BASH AND NOT WIN32)
  add_test(NAME packaging.slurm_scripts
           COMMAND ${TARVELO_BASH} ${CMAKE_CURRENT_LIST_DIR}/healthcheck_test.sh
                   $<TARGET_FILE:tarvelo> $<TARGET_FILE:tarvelo_defective>)
endif()
