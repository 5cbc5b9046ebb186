# What `cmake --install` puts where (GNUInstallDirs), and the Debian package CPack makes of it
# (scripts/package.sh). Only what a user runs is installed: the three programs, the backend
# modules, the manual pages, the bash completion of tesk-cli and the desktop entry of tesk-shell.

install(TARGETS tesk-core tesk-cli tesk-shell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(module tesk_pulse tesk_pipewire)
  if(TARGET ${module})
    install(TARGETS ${module} LIBRARY DESTINATION ${TESK_INSTALL_MODULEDIR})
  endif()
endforeach()
install(FILES dist/man/tesk-cli.1 dist/man/tesk-core.1 dist/man/tesk-shell.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES dist/completion/tesk-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tesk-cli)
install(FILES dist/desktop/tesk-shell.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The Debian package: tesk_VERSION_ARCH.deb, its library dependencies found by dpkg-shlibdeps
# from the installed programs and modules, plus ffmpeg, which makes mixed.m4a.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesk)
set(CPACK_PACKAGE_VENDOR tesk)
set(CPACK_PACKAGE_CONTACT "tesk maintainers <tesk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "call recorder: your microphone and the far side in two aligned tracks")
set(CPACK_PACKAGE_DESCRIPTION
    "tesk records the microphone and everything the computer plays into two time-aligned WAV tracks per
recording, with a metadata record and an optional combined AAC file. tesk-core is the background
service, tesk-cli drives it from a terminal and runs as an MCP server, tesk-shell shows the
recording notice and keeps the core running. Works with PipeWire and PulseAudio.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")
include(CPack)
