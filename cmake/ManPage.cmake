# cmake -DPROGRAM=... -DHELP2MAN=... -DSUMMARY=... -DSEE_ALSO=... -DOUTPUT=...
#       -P ManPage.cmake
# The man page of a program: help2man reads its --help and --version, and a
# SUBCOMMANDS section holds the --help of every subcommand (nested ones
# too), found in the "Subcommands:" list of each help.
cmake_minimum_required(VERSION 3.25)
get_filename_component(name ${PROGRAM} NAME)

function(help_of args out)
  execute_process(COMMAND ${PROGRAM} ${args} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${args}")
    message(FATAL_ERROR "${name} ${shown} --help failed: ${rc}")
  endif()
  # The usage line names the program by the path it was run by.
  string(REPLACE "${PROGRAM}" "${name}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The subcommand names of a help text: the lines of its "Subcommands:"
# list that start with a name.
function(subcommands_of text out)
  set(names "")
  string(FIND "${text}" "\nSubcommands:\n" at)
  if(NOT at EQUAL -1)
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(REPLACE ";" "," rest "${rest}")
    string(REPLACE "\n" ";" lines "${rest}")
    list(REMOVE_AT lines 0 1)
    foreach(line IN LISTS lines)
      if(line STREQUAL "")
        break()
      endif()
      if(line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
        list(APPEND names ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

set(section "")
set(footer "")
function(describe args)
  help_of("${args}" text)
  if(NOT args)
    # The program's footer, after its subcommand list, which every
    # subcommand repeats: said once, on the program.
    string(REGEX MATCH "\nSubcommands:\n.*" after "${text}")
    string(FIND "${after}" "\n\n" end)
    if(NOT end EQUAL -1)
      math(EXPR end "${end} + 2")
      string(SUBSTRING "${after}" ${end} -1 rest)
      set(footer "${rest}")
    endif()
  else()
    if(footer)
      string(REPLACE "${footer}" "" text "${text}")
    endif()
    string(REPLACE ";" " " title "${name} ${args}")
    # Literal text for roff: backslashes escaped, no line read as a request.
    string(REPLACE "\\" "\\e" body "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" body "${body}")
    set(section "${section}.SS \"${title}\"\n.nf\n${body}.fi\n" PARENT_SCOPE)
  endif()
  subcommands_of("${text}" subs)
  foreach(sub IN LISTS subs)
    if(args)
      describe("${args};${sub}")
    else()
      describe("${sub}")
    endif()
    set(section "${section}" PARENT_SCOPE)
  endforeach()
endfunction()
describe("")

set(include ${OUTPUT}.h2m)
set(extra "")
if(section)
  set(extra "[SUBCOMMANDS]\n${section}\n")
endif()
if(SEE_ALSO)
  set(extra "${extra}[SEE ALSO]\n${SEE_ALSO}\n")
endif()
file(WRITE ${include} "${extra}")
execute_process(COMMAND ${HELP2MAN} --no-info --name=${SUMMARY} --include=${include}
    --output=${OUTPUT} ${PROGRAM}
  RESULT_VARIABLE rc)
file(REMOVE ${include})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${name} failed: ${rc}")
endif()
