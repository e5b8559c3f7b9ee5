# The packages' launcher: the desktop entry that puts the program in the
# applications menu. (The entry the program writes itself at start is only
# its scheme handler, hidden from menus.) No Categories: the package names
# none. Included by cmake/Package.cmake once the install prefix is set.
set(HALVANE_LAUNCHER_EXEC "${CPACK_PACKAGING_INSTALL_PREFIX}/bin/halvane_desktop")
configure_file("${CMAKE_SOURCE_DIR}/packaging/halvane-desktop.desktop.in"
               "${CMAKE_BINARY_DIR}/packaging/halvane-desktop.desktop" @ONLY)
find_program(HALVANE_DESKTOP_FILE_VALIDATE desktop-file-validate)
if(HALVANE_DESKTOP_FILE_VALIDATE)
  execute_process(COMMAND "${HALVANE_DESKTOP_FILE_VALIDATE}" "${CMAKE_BINARY_DIR}/packaging/halvane-desktop.desktop"
                  RESULT_VARIABLE _launcher_valid OUTPUT_VARIABLE _launcher_report ERROR_VARIABLE _launcher_report)
  if(NOT _launcher_valid EQUAL 0)
    message(FATAL_ERROR "packaging/halvane-desktop.desktop.in is not a valid desktop entry:\n${_launcher_report}")
  endif()
endif()
install(FILES "${CMAKE_BINARY_DIR}/packaging/halvane-desktop.desktop" DESTINATION share/applications)
