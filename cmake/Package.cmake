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

# What distributions' package checks (lintian, rpmlint) ask of a package:
# a copyright file, a changelog and a manual page, compressed as they expect.
# docs/build-settings.md says which findings remain and why.
set(HALVANE_DOC_FOLDER "share/doc/halvane-desktop")
file(STRINGS "${CMAKE_SOURCE_DIR}/packaging/changelog" _changelog_top LIMIT_COUNT 1)
if(NOT _changelog_top MATCHES "^halvane-desktop \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must begin with an entry for ${PROJECT_VERSION}, not: ${_changelog_top}")
endif()
file(STRINGS "${CMAKE_SOURCE_DIR}/packaging/rpm-changelog" _rpm_changelog_top LIMIT_COUNT 1)
if(NOT _rpm_changelog_top MATCHES " - ${PROJECT_VERSION}-1$")
  message(FATAL_ERROR "packaging/rpm-changelog must begin with an entry for ${PROJECT_VERSION}-1")
endif()
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging")
foreach(_compressed changelog halvane_desktop.1)
  execute_process(COMMAND gzip -9 -n -c "${CMAKE_SOURCE_DIR}/packaging/${_compressed}"
                  OUTPUT_FILE "${CMAKE_BINARY_DIR}/packaging/${_compressed}.gz" RESULT_VARIABLE _gzipped)
  if(NOT _gzipped EQUAL 0)
    message(FATAL_ERROR "packaging/${_compressed} could not be compressed")
  endif()
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/packaging/changelog"
             "${CMAKE_SOURCE_DIR}/packaging/rpm-changelog" "${CMAKE_SOURCE_DIR}/packaging/halvane_desktop.1")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/copyright" "${CMAKE_BINARY_DIR}/packaging/changelog.gz"
        DESTINATION "${HALVANE_DOC_FOLDER}")
install(FILES "${CMAKE_BINARY_DIR}/packaging/halvane_desktop.1.gz" DESTINATION share/man/man1)

set(CPACK_PACKAGE_NAME "halvane-desktop")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Personal planning app for the Linux desktop")
set(HALVANE_PACKAGE_DESCRIPTION
    "Halvane keeps workspaces of notes and plans on this computer and, when
signed in, synchronises them with the Halvane service. One window holds the
whole program; it updates itself from signed releases, installed through
pkexec under its own polkit action.")
set(CPACK_PACKAGE_DESCRIPTION "${HALVANE_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_VENDOR "Halvane")
set(CPACK_PACKAGE_CONTACT "Halvane maintainers <maintainers@halvane.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${HALVANE_SITE_URL}")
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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${HALVANE_SITE_URL}")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${HALVANE_PACKAGE_DESCRIPTION}")
# The repository states no license: nothing is granted (packaging/copyright).
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-All-rights-reserved")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Productivity")
# rpm takes the Packager tag from this macro.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}")
set(CPACK_RPM_CHANGELOG_FILE "${CMAKE_SOURCE_DIR}/packaging/rpm-changelog")
# The package owns its own files and folders only: the standard folders
# above them belong to the system (filesystem, hicolor-icon-theme, polkit).
list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
     /usr/libexec /usr/share/applications /usr/share/icons /usr/share/icons/hicolor
     /usr/share/icons/hicolor/32x32 /usr/share/icons/hicolor/32x32/apps
     /usr/share/icons/hicolor/128x128 /usr/share/icons/hicolor/128x128/apps
     /usr/share/icons/hicolor/256x256 /usr/share/icons/hicolor/256x256/apps
     /usr/share/man /usr/share/man/man1 /usr/share/polkit-1 /usr/share/polkit-1/actions)
set(CPACK_RPM_PACKAGE_REQUIRES "desktop-file-utils, xdg-utils, glib-networking")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)

find_program(HALVANE_NODE node REQUIRED)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/MarkPackageKind.cmake")
set(CPACK_HALVANE_MARKER_TOOL "${CMAKE_SOURCE_DIR}/scripts/mark-package-kind.mjs")
set(CPACK_HALVANE_NODE "${HALVANE_NODE}")
include(CPack)
