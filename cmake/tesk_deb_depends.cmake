# Run by CPack once the package's files are staged (CPACK_PRE_BUILD_SCRIPTS, set in
# cmake/tesk_install.cmake): adds the shared libraries that the staged programs and backend
# modules use, as dpkg-shlibdeps names their packages, to CPACK_DEBIAN_PACKAGE_DEPENDS.
# CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS would do the same but also adds ldconfig calls for
# the private modules (see there).

find_program(TESK_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT TESK_DPKG_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps is missing (package dpkg-dev): the package's library dependencies cannot be found")
endif()

# Every staged ELF file: the programs and the modules.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(binaries)
foreach(path IN LISTS staged)
  if(NOT IS_SYMLINK "${path}")
    file(READ "${path}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND binaries "${path}")
    endif()
  endif()
endforeach()
if(NOT binaries)
  message(FATAL_ERROR "no program or module is staged in ${CPACK_TEMPORARY_DIRECTORY}")
endif()

# dpkg-shlibdeps wants to run in a source tree: an empty debian/control outside the staged files.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND "${TESK_DPKG_SHLIBDEPS}" -O ${binaries}
                WORKING_DIRECTORY "${work}"
                OUTPUT_VARIABLE output
                ERROR_VARIABLE errors
                RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE "${work}")
if(NOT status EQUAL 0 OR NOT output MATCHES "shlibs:Depends=(.+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${status}): ${errors}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
