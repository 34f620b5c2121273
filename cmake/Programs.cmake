# The programs' install: the executable, a man page made by help2man from
# its own --help and --version, and for varnolt the completion scripts it
# prints itself. Both are generated at build time, so they never drift from
# the program; the build tree holds them under share/ as the install does.
include(GNUInstallDirs)
option(VARNOLT_MAN "Generate and install the programs' man pages (needs help2man)" ON)
if(VARNOLT_MAN)
  find_program(VARNOLT_HELP2MAN help2man REQUIRED)
endif()

# varnolt_program(<target> SUMMARY <text> [SEE_ALSO <text>] [COMPLETION])
# SUMMARY: the man page's one-line description; SEE_ALSO: its SEE ALSO.
function(varnolt_program target)
  cmake_parse_arguments(arg "COMPLETION" "SUMMARY;SEE_ALSO" "" ${ARGN})
  set(share ${PROJECT_BINARY_DIR}/share)
  set(outputs "")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)

  if(VARNOLT_MAN)
    set(man ${share}/man/man1/${target}.1)
    add_custom_command(OUTPUT ${man}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${share}/man/man1
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DHELP2MAN=${VARNOLT_HELP2MAN}
        -DSUMMARY=${arg_SUMMARY} -DSEE_ALSO=${arg_SEE_ALSO} -DOUTPUT=${man}
        -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      COMMENT "Writing the man page of ${target}"
      VERBATIM)
    list(APPEND outputs ${man})
    install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  endif()

  if(arg_COMPLETION)
    # Each shell's conventional place, relative to share/.
    set(bash_dir bash-completion/completions)
    set(bash_file ${target})
    set(zsh_dir zsh/site-functions)
    set(zsh_file _${target})
    set(fish_dir fish/vendor_completions.d)
    set(fish_file ${target}.fish)
    foreach(shell bash zsh fish)
      set(out ${share}/${${shell}_dir}/${${shell}_file})
      add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DVARNOLT_SHELL=${shell}
          -DOUTPUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/Completion.cmake
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/Completion.cmake
        COMMENT "Writing the ${shell} completion of ${target}"
        VERBATIM)
      list(APPEND outputs ${out})
      install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATADIR}/${${shell}_dir}
        COMPONENT Runtime)
    endforeach()
  endif()

  if(outputs)
    add_custom_target(${target}_docs ALL DEPENDS ${outputs})
  endif()
endfunction()
