# cmake -DPROGRAM=... -DVARNOLT_SHELL=bash|zsh|fish -DOUTPUT=... -P Completion.cmake
# Writes the completion script the program prints for the shell.
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
execute_process(COMMAND ${PROGRAM} completion ${VARNOLT_SHELL}
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} completion ${VARNOLT_SHELL} failed: ${rc}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
