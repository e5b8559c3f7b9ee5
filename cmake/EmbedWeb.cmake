# Builds the interface with Vite and turns its output into a C++ source holding
# every file Brotli-compressed, with the policy's script hashes computed from the
# built bytes. The release build writes the interface to web/dist-desktop; other
# builds (build-test/) keep their own copy, since the service origin is built
# into the interface.
if(HALVANE_TEST_BUILD)
  set(HALVANE_WEB_OUT "${CMAKE_BINARY_DIR}/dist-desktop")
else()
  set(HALVANE_WEB_OUT "${CMAKE_SOURCE_DIR}/web/dist-desktop")
endif()
set(HALVANE_EMBEDDED_SOURCE "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")

file(GLOB_RECURSE HALVANE_WEB_INPUTS CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/web/*.ts" "${CMAKE_SOURCE_DIR}/web/*.tsx"
  "${CMAKE_SOURCE_DIR}/web/*.css" "${CMAKE_SOURCE_DIR}/web/*.html" "${CMAKE_SOURCE_DIR}/web/*.svg"
  "${CMAKE_SOURCE_DIR}/web/public/*")
list(FILTER HALVANE_WEB_INPUTS EXCLUDE REGEX "/web/dist-desktop/|\\.test\\.tsx?$")

find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPX_EXECUTABLE npx REQUIRED)

add_custom_command(
  OUTPUT "${HALVANE_EMBEDDED_SOURCE}"
  COMMAND ${CMAKE_COMMAND} -E env
          "HALVANE_SERVICE_ORIGIN=${HALVANE_SERVICE_ORIGIN}"
          "HALVANE_DOWNLOAD_HOST=${HALVANE_DOWNLOAD_HOST}"
          "HALVANE_TEST_BUILD=$<IF:$<BOOL:${HALVANE_TEST_BUILD}>,1,0>"
          "HALVANE_VERSION=${HALVANE_VERSION}"
          "HALVANE_WEB_OUT=${HALVANE_WEB_OUT}"
          ${NPX_EXECUTABLE} --no-install vite build --logLevel warn --config web/vite.config.ts
  COMMAND ${NODE_EXECUTABLE} scripts/embed-web.mjs "${HALVANE_WEB_OUT}" "${HALVANE_EMBEDDED_SOURCE}"
  DEPENDS ${HALVANE_WEB_INPUTS} "${CMAKE_SOURCE_DIR}/web/vite.config.ts"
          "${CMAKE_SOURCE_DIR}/package-lock.json" "${CMAKE_SOURCE_DIR}/scripts/embed-web.mjs"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
  COMMENT "Building the interface and embedding it"
  VERBATIM)
add_custom_target(halvane_web DEPENDS "${HALVANE_EMBEDDED_SOURCE}")
