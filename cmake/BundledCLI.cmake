# The bundle's resource copy of the `vl` tool: VL_BUNDLED_CLI copied to Resources/cli/vl (the folder "cli" is
# the resource; the file's mode is kept). Without the setting the bundle carries no copy.
if(VL_BUNDLED_CLI)
  if(NOT EXISTS ${VL_BUNDLED_CLI} OR IS_DIRECTORY ${VL_BUNDLED_CLI})
    message(FATAL_ERROR "VL_BUNDLED_CLI names no file: ${VL_BUNDLED_CLI}")
  endif()
  set(cli ${VL_BUNDLE_DIR}/Resources/cli)
  add_custom_command(OUTPUT ${cli}/vl
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${cli}
                     COMMAND ${CMAKE_COMMAND} -E copy ${VL_BUNDLED_CLI} ${cli}/vl
                     DEPENDS ${VL_BUNDLED_CLI} VERBATIM)
  add_custom_target(vl_bundled_cli ALL DEPENDS ${cli}/vl)
endif()
