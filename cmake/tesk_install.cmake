# What `cmake --install` puts where (GNUInstallDirs), and the Debian package CPack makes of it
# (scripts/package.sh). Only what a user runs is installed: the three programs, the backend
# modules, the manual pages, the bash completion of tesk-cli and the desktop entry of tesk-shell,
# with the documents a Debian package carries (copyright, changelog, lintian overrides).

# The maintainers, as the project's history names them: the package's Maintainer field, the
# changelog's trailer and the copyright file's contact all take it from here.
set(TESK_MAINTAINER "Seed 9dfaeb90 maintainers <maintainers@users.noreply.c-seed-9dfaeb90.example>")

install(TARGETS tesk-core tesk-cli tesk-shell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(module tesk_pulse tesk_pipewire)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${TESK_INSTALL_MODULEDIR})
  endif()
endforeach()
install(FILES dist/completion/tesk-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tesk-cli)
install(FILES dist/desktop/tesk-shell.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Manual pages and the changelog are installed compressed, as Debian requires: gzip -9n, so the
# same text always gives the same bytes (no name, no time stamp). Built with the programs.
find_program(TESK_GZIP gzip REQUIRED)
set(tesk_dist "${CMAKE_BINARY_DIR}/dist")
configure_file(dist/debian/changelog.in "${tesk_dist}/changelog.Debian" @ONLY)
configure_file(dist/debian/copyright.in "${tesk_dist}/copyright" @ONLY)
set(tesk_compressed)
foreach(source IN ITEMS dist/man/tesk-cli.1 dist/man/tesk-core.1 dist/man/tesk-shell.1 "${tesk_dist}/changelog.Debian")
  get_filename_component(name "${source}" NAME)
  get_filename_component(source "${source}" ABSOLUTE)
  add_custom_command(OUTPUT "${tesk_dist}/${name}.gz"
                     COMMAND "${TESK_GZIP}" -9nc "${source}" > "${tesk_dist}/${name}.gz"
                     DEPENDS "${source}" VERBATIM)
  list(APPEND tesk_compressed "${tesk_dist}/${name}.gz")
endforeach()
add_custom_target(tesk_dist_files ALL DEPENDS ${tesk_compressed})
add_dependencies(tesk_programs tesk_dist_files)

install(FILES "${tesk_dist}/tesk-cli.1.gz" "${tesk_dist}/tesk-core.1.gz" "${tesk_dist}/tesk-shell.1.gz"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${tesk_dist}/copyright" "${tesk_dist}/changelog.Debian.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tesk)

# The Debian package: tesk_VERSION-1_ARCH.deb, depending on the libraries its programs and modules
# use and on ffmpeg, which makes mixed.m4a.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesk)
set(CPACK_PACKAGE_VENDOR tesk)
set(CPACK_PACKAGE_CONTACT "${TESK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call recorder: your microphone and the far side in two aligned tracks")
# Each line under 80 columns once Debian's leading space is added.
set(CPACK_PACKAGE_DESCRIPTION
    "tesk records the microphone and everything the computer plays into two
time-aligned WAV tracks per recording, with a metadata record and an optional
combined AAC file. tesk-core is the background service, tesk-cli drives it
from a terminal and runs as an MCP server, tesk-shell shows the recording
notice and keeps the core running. Works with PipeWire and PulseAudio.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A Debian revision: the package is a packaging of the upstream release, with its own
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
# The library dependencies come from dpkg-shlibdeps, run on the staged programs and modules by
# cmake/tesk_deb_depends.cmake rather than by CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS: once
# that scan finds a shared object in /usr/lib/<folder> CPack adds postinst and postrm scripts
# that run ldconfig, and no setting turns them off. The backend modules are plugins loaded by
# path from a private folder (/usr/lib/tesk), not libraries on the linker's path: ldconfig has
# nothing to do for them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/tesk_deb_depends.cmake")
include(CPack)
