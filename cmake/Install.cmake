# What `cmake --install` puts under the prefix, and the .deb (`cpack -G DEB`
# in the build folder) made from the same rules:
#   bin/redeye                      the command            (tools/CMakeLists.txt)
#   share/man/man1/redeye.1         its man page, from its --help texts (same)
#   lib/redeye/redeye.so            the plug-in module
#   include/redeye/ImageFilter.h    the one public header
#   lib/cmake/redeye/               the CMake package: redeye::headers, redeye::module
# Further faces add an install() rule beside their own targets (component
# "runtime" for what a user runs); the package takes every rule of the build.
include(CMakePackageConfigHelpers)

set(REDEYE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/redeye)
set(REDEYE_INSTALL_MODULEDIR ${CMAKE_INSTALL_LIBDIR}/redeye)

set_target_properties(redeye_headers PROPERTIES EXPORT_NAME headers)
set_target_properties(redeye_module PROPERTIES EXPORT_NAME module)
install(TARGETS redeye_headers EXPORT redeyeTargets COMPONENT development)
install(TARGETS redeye_module EXPORT redeyeTargets
  LIBRARY DESTINATION ${REDEYE_INSTALL_MODULEDIR} COMPONENT runtime)
install(FILES include/redeye/ImageFilter.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/redeye COMPONENT development)

install(EXPORT redeyeTargets NAMESPACE redeye:: DESTINATION ${REDEYE_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(cmake/redeyeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/redeyeConfig.cmake INSTALL_DESTINATION ${REDEYE_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/redeyeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/redeyeConfig.cmake ${PROJECT_BINARY_DIR}/redeyeConfigVersion.cmake
  DESTINATION ${REDEYE_INSTALL_CMAKEDIR} COMPONENT development)

# One .deb with everything; Depends computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME redeye)
set(CPACK_PACKAGE_VENDOR "redeye developers")
set(CPACK_PACKAGE_CONTACT "redeye developers <redeye@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "red-eye correction: the redeye command and the plug-in module for photo editors")
set(CPACK_PACKAGE_DESCRIPTION
  "The redeye command corrects red eyes in PNG, JPEG and BMP flash photos at\nmarked positions. The plug-in module redeye.so (one export, CreateInstance)\nis what photo editors load; the header and CMake package let a host build\nagainst it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the binaries load at run time that dpkg-shlibdeps cannot see.
if(TARGET redeye_opencv)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "opencv-data")  # the cascade files of `redeye find`
endif()
if(TARGET redeye_python)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")  # for `import redeye`
endif()
include(CPack)
