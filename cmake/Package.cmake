# `make package`: a Debian package (and a Red Hat one where rpmbuild exists)
# of the executable, its icons and its launcher (packaging/Launcher.cmake).
# Each package's staged executable gets its package-kind marker patched
# before it is packed (cmake/MarkPackageKind.cmake), so the updater knows how
# it was installed.
install(TARGETS halvane_desktop RUNTIME DESTINATION bin)
foreach(icon_size 32x32 128x128)
  install(FILES "${CMAKE_SOURCE_DIR}/icons/${icon_size}.png" DESTINATION "share/icons/hicolor/${icon_size}/apps"
          RENAME halvane-desktop.png)
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/icons/128x128@2x.png" DESTINATION "share/icons/hicolor/256x256/apps"
        RENAME halvane-desktop.png)

# The polkit action under which pkexec runs the install program as root
# (src/shell/updater/root_install.h).
set(HALVANE_POLKIT_ACTION "com.halvane.desktop.install-update")
set(HALVANE_SITE_URL "${HALVANE_SERVICE_ORIGIN}")
set(HALVANE_INSTALL_PROGRAM_PATH "${HALVANE_PACKAGE_PREFIX}/${HALVANE_INSTALL_PROGRAM_FOLDER}/halvane-install-update")
configure_file("${CMAKE_SOURCE_DIR}/packaging/${HALVANE_POLKIT_ACTION}.policy.in"
               "${CMAKE_BINARY_DIR}/packaging/${HALVANE_POLKIT_ACTION}.policy" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/packaging/${HALVANE_POLKIT_ACTION}.policy" DESTINATION share/polkit-1/actions)

set(CPACK_PACKAGE_NAME "halvane-desktop")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Halvane for the desktop")
set(CPACK_PACKAGE_DESCRIPTION "Halvane for the desktop")
set(CPACK_PACKAGE_VENDOR "Halvane")
set(CPACK_PACKAGE_CONTACT "Halvane maintainers <maintainers@halvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX "${HALVANE_PACKAGE_PREFIX}")
include("${CMAKE_SOURCE_DIR}/packaging/Launcher.cmake")
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR "DEB")
find_program(HALVANE_RPMBUILD rpmbuild)
if(HALVANE_RPMBUILD)
  list(APPEND CPACK_GENERATOR "RPM")
endif()

# The scheme registration tools the program runs at every start, GIO's TLS
# backend for the updater, and the shared libraries (found by dpkg-shlibdeps
# and rpm's own dependency scan).
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "desktop-file-utils, xdg-utils, glib-networking")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_REQUIRES "desktop-file-utils, xdg-utils, glib-networking")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)

find_program(HALVANE_NODE node REQUIRED)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/MarkPackageKind.cmake")
set(CPACK_HALVANE_MARKER_TOOL "${CMAKE_SOURCE_DIR}/scripts/mark-package-kind.mjs")
set(CPACK_HALVANE_NODE "${HALVANE_NODE}")
include(CPack)
