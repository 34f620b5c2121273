# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install, before the
# Debian packages are made from it, to give it the layout Debian's policy
# asks for:
# - Debian's zsh looks for the completion functions of packages in
#   /usr/share/zsh/vendor-completions; the site-functions directory of the
#   install is the one for a prefix of its own
#   (/usr/local/share/zsh/site-functions is on zsh's path there too);
# - man pages are compressed with gzip -9n (no name or time stamp in the
#   header, so the package is the same however often it is built).
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB site_dirs LIST_DIRECTORIES true
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/share/zsh/site-functions")
foreach(site IN LISTS site_dirs)
  get_filename_component(zsh ${site} DIRECTORY)
  file(RENAME ${site} ${zsh}/vendor-completions)
endforeach()

file(GLOB_RECURSE man_pages
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/share/man/man[1-9]/*.[1-9]")
foreach(page IN LISTS man_pages)
  execute_process(COMMAND gzip -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
