# Installation of the libraries others link: each joins the export set
# "kivoTargets" as kivo::<Name>, with its SONAME version. A later library
# is added with one call: kivo_install_library(kivoDisplay3D Display3D).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIVO_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(KIVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivo)

function(kivo_install_library target name)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${KIVO_SOVERSION}
    EXPORT_NAME ${name}
    # Installed libraries find the ones they link beside themselves.
    INSTALL_RPATH "$ORIGIN")
  add_library(kivo::${name} ALIAS ${target})
  install(TARGETS ${target} EXPORT kivoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set_property(GLOBAL APPEND PROPERTY KIVO_INSTALLED_LIBRARIES ${target})
endfunction()

# The package files, written once every library has been declared.
function(kivo_install_package)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kivo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT kivoTargets NAMESPACE kivo:: DESTINATION ${KIVO_INSTALL_CMAKEDIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kivoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/kivoConfig.cmake INSTALL_DESTINATION ${KIVO_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivoConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/kivoConfig.cmake ${PROJECT_BINARY_DIR}/kivoConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/KivoContent.cmake DESTINATION ${KIVO_INSTALL_CMAKEDIR})

  # pkg-config: the libraries in reverse order of declaration, so that each
  # comes before what it links.
  get_property(libraries GLOBAL PROPERTY KIVO_INSTALLED_LIBRARIES)
  list(REVERSE libraries)
  set(KIVO_PC_LIBS "")
  foreach(library ${libraries})
    string(APPEND KIVO_PC_LIBS " -l${library}")
  endforeach()
  file(RELATIVE_PATH KIVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/kivo.pc.in ${PROJECT_BINARY_DIR}/kivo.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/kivo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
