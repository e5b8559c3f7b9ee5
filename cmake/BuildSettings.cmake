# Deployment settings. They are compiled into the host and handed to the
# interface build, so both halves agree on them. docs/build-settings.md
# describes each one.
option(HALVANE_TEST_BUILD "Compile in WebDriver automation and test-only start-up faults" OFF)

set(HALVANE_SERVICE_ORIGIN "https://api.halvane.app" CACHE STRING
    "Origin of the service (https in a release build; http on loopback in a test build)")
set(HALVANE_DOWNLOAD_HOST "https://downloads.halvane.app" CACHE STRING
    "Origin that serves the updater's release manifest and packages")
# A placeholder: nobody holds its secret key (see the warning below).
set(HALVANE_DEFAULT_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjBGNkRCQjM5Qzg0RjY5QgpSV1NiOW9TY3M5djJzRXpOd1ZKZk5ES3NsSklzUlFzYnRXSUpHNEpOOGZ1OWRBNmxNbHNwZmxGOAo=")
set(HALVANE_UPDATER_PUBKEY "${HALVANE_DEFAULT_UPDATER_PUBKEY}"
    CACHE STRING "Base64 text of the minisign public-key file that signs released packages")

set(HALVANE_VERSION "${PROJECT_VERSION}")
# Where the packages install, and the privileged install program's folder under it.
set(HALVANE_PACKAGE_PREFIX "/usr")
set(HALVANE_INSTALL_PROGRAM_FOLDER "libexec/halvane-desktop")

# Refuse settings that could not work, at configure time rather than at start.
if(NOT HALVANE_SERVICE_ORIGIN MATCHES "^https?://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "HALVANE_SERVICE_ORIGIN must be scheme://host[:port] without a path, got '${HALVANE_SERVICE_ORIGIN}'")
endif()
if(HALVANE_SERVICE_ORIGIN MATCHES "^http://")
  if(NOT HALVANE_TEST_BUILD OR NOT HALVANE_SERVICE_ORIGIN MATCHES "^http://(127\\.0\\.0\\.1|localhost)(:[0-9]+)?$")
    message(FATAL_ERROR "A plain-http service origin is only allowed on loopback in a test build")
  endif()
endif()
# Packages are installed from here: never over plain http, not even in a test build.
if(NOT HALVANE_DOWNLOAD_HOST MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "HALVANE_DOWNLOAD_HOST must be https://host[:port] without a path, got '${HALVANE_DOWNLOAD_HOST}'")
endif()
string(LENGTH "${HALVANE_UPDATER_PUBKEY}" _pubkey_length)
if(NOT _pubkey_length EQUAL 152)
  message(FATAL_ERROR "HALVANE_UPDATER_PUBKEY must be the 152-character Base64 text of a minisign public-key file")
endif()
# The default key is a placeholder whose secret nobody holds: a copy built
# with it can never verify an update. Test builds pass their own key at run time.
if(NOT HALVANE_TEST_BUILD AND HALVANE_UPDATER_PUBKEY STREQUAL HALVANE_DEFAULT_UPDATER_PUBKEY)
  message(WARNING "HALVANE_UPDATER_PUBKEY is the placeholder key: this build and its packages can never install "
                  "an update. Set it (and HALVANE_DOWNLOAD_HOST) to the deployment's own, see docs/build-settings.md.")
endif()
if(NOT HALVANE_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "The project version must be major.minor.patch")
endif()

# The service origin's host, for the realtime socket source of the policy.
string(REGEX REPLACE "^https?://" "" HALVANE_SERVICE_HOST "${HALVANE_SERVICE_ORIGIN}")
if(HALVANE_SERVICE_ORIGIN MATCHES "^https://")
  set(HALVANE_SERVICE_SOCKET_ORIGIN "wss://${HALVANE_SERVICE_HOST}")
else()
  set(HALVANE_SERVICE_SOCKET_ORIGIN "ws://${HALVANE_SERVICE_HOST}")
endif()
