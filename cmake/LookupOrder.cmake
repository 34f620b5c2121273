# varnolt_lookup_order(<target>)
# The dynamic linker resolves each symbol a loaded object refers to by
# searching the loaded objects in order: the program, the libraries it
# names, then theirs, breadth first. A one-shot command spends most of its
# time there, and most lookups end in a handful of libraries: the C and C++
# runtimes and, among libcurl's own dependencies, the TLS and LDAP stacks,
# whose many references to their own symbols are looked up like any other.
# Naming those first in the program spares every lookup the walk past the
# others. They are loaded anyway: a library of the list is named only when
# it is already part of libcurl's closure on this system, so the program
# depends on nothing more. A symbol defined by two loaded objects binds to
# the first in the order; the only such pair among these, libm and libc
# (frexp, ldexp), keeps the driver's order, so every binding stays what it
# was (LD_BIND_NOW=1 LD_DEBUG=bindings shows the same list) and only the
# search is shorter.
#
# With STATIC_RUNTIME the program carries the C++ runtime itself: neither
# libstdc++ nor libm is named then (libm comes in only if the program still
# needs it, in the linker's order).
function(varnolt_lookup_order target)
  cmake_parse_arguments(arg "STATIC_RUNTIME" "" "" ${ARGN})
  # A sanitizer's runtime must come first in the search and stand in for
  # libc's allocator: those builds keep the linker's own order.
  if(CMAKE_CROSSCOMPILING OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR VARNOLT_SANITIZE)
    return()
  endif()
  find_program(VARNOLT_LDD ldd)
  get_target_property(curl CURL::libcurl IMPORTED_LOCATION)
  if(NOT curl)
    get_target_property(curl CURL::libcurl IMPORTED_LOCATION_RELEASE)
  endif()
  if(NOT VARNOLT_LDD OR NOT curl)
    return()
  endif()
  execute_process(COMMAND ${VARNOLT_LDD} ${curl} OUTPUT_VARIABLE closure RESULT_VARIABLE failed
    ERROR_QUIET)
  # glibc's libm, which must stay ahead of libc (below); without it (another
  # C library) the linker's order stays.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libm.so.6
    OUTPUT_VARIABLE libm OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(failed OR NOT IS_ABSOLUTE "${libm}")
    return()
  endif()
  # Most lookups first, as measured with LD_DEBUG=bindings on `varnolt
  # status`: libcrypto's own references alone are a third of them.
  set(first "")
  foreach(name crypto stdc++ m c gnutls nettle unistring ldap hogweed ssl lber)
    if(arg_STATIC_RUNTIME AND (name STREQUAL "stdc++" OR name STREQUAL "m"))
      continue()
    elseif(name STREQUAL "stdc++")
      # The program's own runtime, never in libcurl's closure.
      list(APPEND first -lstdc++)
    elseif(name STREQUAL "m")
      # Also the program's; ahead of libc, as the compiler driver names
      # them, since both define frexp and ldexp. By its file: the libm.so
      # that -lm finds is a linker script, whose library the linker names
      # only after the others.
      list(APPEND first ${libm})
    elseif(closure MATCHES "[\t ]lib${name}[-.][^ ]* => ([^ ]+) ")
      list(APPEND first ${CMAKE_MATCH_1})
    endif()
  endforeach()
  # Ahead of everything else on the link line; without --as-needed, which
  # would drop a library that none of the program's own objects call.
  target_link_libraries(${target} PRIVATE
    "-Wl,--push-state,--no-as-needed" ${first} "-Wl,--pop-state")
endfunction()
