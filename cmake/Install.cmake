# The installed tree and the Debian packages. The command lands in bin/, the module and its
# catalogues in lib/noctiva/, the GIMP plug-in in GIMP 2.10's system plug-in folder. Both programs
# find the module relative to their own folder, so the tree works under any prefix and unpacked
# anywhere; in the build tree the module stays beside them.
set(NOCTIVA_INSTALL_MODULE_DIR lib/noctiva)
set(NOCTIVA_INSTALL_GIMP_DIR lib/gimp/2.0/plug-ins/noctiva)

function(noctiva_module_folder_from target programDir)
  file(RELATIVE_PATH relative /prefix/${programDir} /prefix/${NOCTIVA_INSTALL_MODULE_DIR})
  target_compile_definitions(${target} PRIVATE NOCTIVA_INSTALLED_MODULE_FOLDER="${relative}")
endfunction()

if(WIN32)
  return()
endif()

noctiva_module_folder_from(noctiva_cli bin)
install(TARGETS noctiva RUNTIME DESTINATION bin COMPONENT noctiva)
if(TARGET Noctiva)
  install(TARGETS Noctiva LIBRARY DESTINATION ${NOCTIVA_INSTALL_MODULE_DIR} COMPONENT noctiva)
  if(NOCTIVA_WITH_UI)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ui/loc/ DESTINATION ${NOCTIVA_INSTALL_MODULE_DIR}/loc COMPONENT noctiva)
  endif()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/host/noctiva.1 DESTINATION share/man/man1 COMPONENT noctiva)
install(FILES ${PROJECT_SOURCE_DIR}/host/noctiva.bash-completion DESTINATION share/bash-completion/completions
        RENAME noctiva COMPONENT noctiva)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/demo.png
        DESTINATION share/doc/noctiva COMPONENT noctiva)
# The licence of the sample picture the README shows.
install(FILES ${PROJECT_SOURCE_DIR}/samples/LICENSE.txt DESTINATION share/doc/noctiva RENAME samples-LICENSE.txt
        COMPONENT noctiva)
install(FILES ${PROJECT_SOURCE_DIR}/host/README.md DESTINATION share/doc/noctiva RENAME command.md COMPONENT noctiva)

set(CPACK_COMPONENTS_ALL noctiva)
if(TARGET noctiva_gimp)
  noctiva_module_folder_from(noctiva_gimp ${NOCTIVA_INSTALL_GIMP_DIR})
  install(TARGETS noctiva_gimp RUNTIME DESTINATION ${NOCTIVA_INSTALL_GIMP_DIR} COMPONENT gimp)
  list(APPEND CPACK_COMPONENTS_ALL gimp)
endif()

if(TARGET noctiva_gegl)
  noctiva_module_folder_from(noctiva_gegl_core ${NOCTIVA_INSTALL_GEGL_DIR})
  install(TARGETS noctiva_gegl LIBRARY DESTINATION ${NOCTIVA_INSTALL_GEGL_DIR} COMPONENT gegl)
  list(APPEND CPACK_COMPONENTS_ALL gegl)
endif()

# `cmake --build build --target package` writes build/noctiva_<version>_<arch>.deb (the command and
# the module) and, with the plug-in built, noctiva-gimp_<version>_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME noctiva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Noctiva")
set(CPACK_PACKAGE_CONTACT "Noctiva developers <noctiva@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The Depends lines come from the libraries the files link (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_NOCTIVA_PACKAGE_NAME noctiva)
set(CPACK_COMPONENT_NOCTIVA_DESCRIPTION "image noise filter: the noctiva command and the filter module
 Noctiva denoises photos (colour blotches, hot pixels, fine grain) with a filter module that
 speaks the Photoshop filter plug-in interface. The noctiva command runs it over PNG and TIFF
 files, with presets, single settings, before/after pictures and batches.")
set(CPACK_DEBIAN_GIMP_PACKAGE_NAME noctiva-gimp)
set(CPACK_DEBIAN_GIMP_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_GIMP_DESCRIPTION "image noise filter: GIMP 2.10 plug-in
 Filters > Noise > Noctiva... in GIMP 2.10, running the module of the noctiva package.")
set(CPACK_COMPONENT_GIMP_DEPENDS noctiva)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_GEGL_PACKAGE_NAME noctiva-gegl)
set(CPACK_DEBIAN_GEGL_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_GEGL_DESCRIPTION "image noise filter: GEGL operation
 The operation noctiva:denoise for GEGL and the programs built on it (GIMP 3, the gegl
 command), running the module of the noctiva package.")
set(CPACK_COMPONENT_GEGL_DEPENDS noctiva)
set(CPACK_PACKAGE_FILE_NAME noctiva-${PROJECT_VERSION})
include(CPack)
