# Content encryption at build time, with the kivokey program.
#
#   kivo_make_content_key(OUTPUT <key file>)
#   kivo_encrypt_scene(INPUT <scene.xml> OUTPUT <scene.ovxml> KEY <key file>)
#   kivo_encrypt_model(INPUT <model> OUTPUT <model.ov> KEY <key file> [DEPENDS <file>...])
#
# Each adds a custom command whose OUTPUT a target must list to have it made,
# for instance add_custom_target(station_content ALL DEPENDS <outputs>).
# A relative INPUT is taken below the current source folder, a relative
# OUTPUT or KEY below the current build folder. kivokey is this build's
# program when the target exists, else the installed one: beside this file's
# package (<prefix>/bin), else on the PATH, unless KIVO_KIVOKEY_PROGRAM names it.

set(_KIVO_CONTENT_MODULE_DIR "${CMAKE_CURRENT_LIST_DIR}")

# The kivokey command and what a custom command running it depends on.
function(_kivo_content_tool command_var depends_var)
  if(TARGET kivokey)
    set(${command_var} $<TARGET_FILE:kivokey> PARENT_SCOPE)
    set(${depends_var} kivokey PARENT_SCOPE)
  else()
    # <prefix>/<libdir>/cmake/kivo, with a libdir of one or two levels.
    find_program(KIVO_KIVOKEY_PROGRAM kivokey REQUIRED
      HINTS "${_KIVO_CONTENT_MODULE_DIR}/../../../bin" "${_KIVO_CONTENT_MODULE_DIR}/../../../../bin")
    set(${command_var} ${KIVO_KIVOKEY_PROGRAM} PARENT_SCOPE)
    set(${depends_var} ${KIVO_KIVOKEY_PROGRAM} PARENT_SCOPE)
  endif()
endfunction()

function(_kivo_content_path var path base)
  get_filename_component(absolute "${path}" ABSOLUTE BASE_DIR "${base}")
  set(${var} "${absolute}" PARENT_SCOPE)
endfunction()

# kivokey writes into an existing folder only; every generator gets it made.
function(_kivo_content_folder_of output)
  get_filename_component(folder "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
endfunction()

function(_kivo_content_require function)
  foreach(name ${ARGN})
    if(NOT arg_${name})
      message(FATAL_ERROR "${function}: ${name} is required")
    endif()
  endforeach()
endfunction()

# A key made once into the build tree: the command never replaces a key file
# that holds a valid key, so a key survives rebuilds of kivokey and of the
# content; one that is no key stops the build. Keys never belong in the
# sources: an OUTPUT there is refused.
function(kivo_make_content_key)
  cmake_parse_arguments(arg "" "OUTPUT" "" ${ARGN})
  _kivo_content_require(kivo_make_content_key OUTPUT)
  _kivo_content_path(output "${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}")
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${output}" NORMALIZE in_build)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${output}" NORMALIZE in_sources)
  if(in_sources AND NOT in_build)
    message(FATAL_ERROR "kivo_make_content_key: ${output} lies in the source tree; make keys in the build tree")
  endif()
  _kivo_content_folder_of("${output}")
  _kivo_content_tool(tool tool_depends)
  # No file dependency on kivokey: a rebuilt program must not ask for a new key.
  add_custom_command(OUTPUT "${output}"
    COMMAND ${tool} new --keep-existing "${output}"
    COMMENT "Making the content key ${output}"
    VERBATIM)
endfunction()

function(kivo_encrypt_scene)
  cmake_parse_arguments(arg "" "INPUT;OUTPUT;KEY" "" ${ARGN})
  _kivo_content_require(kivo_encrypt_scene INPUT OUTPUT KEY)
  _kivo_content_path(input "${arg_INPUT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  _kivo_content_path(output "${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}")
  _kivo_content_path(key "${arg_KEY}" "${CMAKE_CURRENT_BINARY_DIR}")
  _kivo_content_folder_of("${output}")
  _kivo_content_tool(tool tool_depends)
  add_custom_command(OUTPUT "${output}"
    COMMAND ${tool} scene --key "${key}" "${input}" "${output}"
    MAIN_DEPENDENCY "${input}"
    DEPENDS "${key}" ${tool_depends}
    COMMENT "Encrypting the scene ${arg_INPUT}"
    VERBATIM)
endfunction()

# DEPENDS: files the model reads besides INPUT (materials, textures), so that
# a change to them encrypts it again.
function(kivo_encrypt_model)
  cmake_parse_arguments(arg "" "INPUT;OUTPUT;KEY" "DEPENDS" ${ARGN})
  _kivo_content_require(kivo_encrypt_model INPUT OUTPUT KEY)
  _kivo_content_path(input "${arg_INPUT}" "${CMAKE_CURRENT_SOURCE_DIR}")
  _kivo_content_path(output "${arg_OUTPUT}" "${CMAKE_CURRENT_BINARY_DIR}")
  _kivo_content_path(key "${arg_KEY}" "${CMAKE_CURRENT_BINARY_DIR}")
  _kivo_content_folder_of("${output}")
  set(extra "")
  foreach(file ${arg_DEPENDS})
    _kivo_content_path(absolute "${file}" "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND extra "${absolute}")
  endforeach()
  _kivo_content_tool(tool tool_depends)
  # The model goes through this build's osgdb_ov, which kivokey finds beside
  # its own library folder.
  set(plugin "")
  if(TARGET osgdb_ov)
    set(plugin osgdb_ov)
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${tool} model --key "${key}" "${input}" "${output}"
    MAIN_DEPENDENCY "${input}"
    DEPENDS "${key}" ${extra} ${tool_depends} ${plugin}
    COMMENT "Encrypting the model ${arg_INPUT}"
    VERBATIM)
endfunction()
