# Scene plug-in modules found by type name. The registry loads
# kivoPLG_<Type>.so for a type no loaded module has registered, so a module
# that registers several types carries a file name for each further type: a
# link to the one module, made beside it when it is built and when it is
# installed. Whichever of its types a scene names first then loads it.
include(GNUInstallDirs)

# A scene plug-in in the one pattern of this project: its parts (SOURCES)
# form a static library <Parts> that the module and the tests share, and
# the module kivoPLG_<Name>.so exports dynobj_register alone (from
# Registration.cpp beside the parts). LINK: what the parts link.
function(kivo_scene_plugin name)
  cmake_parse_arguments(arg "" "PARTS" "SOURCES;LINK" ${ARGN})
  add_library(${arg_PARTS} STATIC ${arg_SOURCES})
  target_include_directories(${arg_PARTS} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${arg_PARTS} PUBLIC ${arg_LINK})
  set_target_properties(${arg_PARTS} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  set(map ${PROJECT_SOURCE_DIR}/cmake/KivoScenePlugin.map)
  add_library(kivoPLG_${name} MODULE Registration.cpp)
  set_target_properties(kivoPLG_${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${map})
  target_link_options(kivoPLG_${name} PRIVATE -Wl,--version-script=${map})
  target_link_libraries(kivoPLG_${name} PRIVATE ${arg_PARTS})
endfunction()

function(kivo_scene_plugin_types target)
  foreach(type ${ARGN})
    if(NOT type MATCHES "^[A-Za-z0-9_]+$")
      message(FATAL_ERROR "kivo_scene_plugin_types: ${type} is no type name")
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${target}>
              $<TARGET_FILE_DIR:${target}>/kivoPLG_${type}.so
      VERBATIM)
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -E create_symlink \"$<TARGET_FILE_NAME:${target}>\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/kivoPLG_${type}.so\")")
  endforeach()
endfunction()

# Installs a scene plug-in beside the libraries (where the registry looks
# after KIVO_PLUGIN_PATH) with the file names of its further types.
function(kivo_install_scene_plugin target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  kivo_scene_plugin_types(${target} ${ARGN})
endfunction()
