# One static library per module of src/. A module's headers are included as
# "<module>/<file>.h"; the library's include folder holds a link to that one
# module only, so a module sees the headers of the modules it links (directly
# or through their PUBLIC links) and no others: including a header of a module
# it does not link fails to compile.
function(halvane_module module)
  set(root "${CMAKE_BINARY_DIR}/include/${module}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${module}" SYMBOLIC)
  add_library(halvane_${module} STATIC ${ARGN})
  target_include_directories(halvane_${module} PUBLIC "${root}")
endfunction()
