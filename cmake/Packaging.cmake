# Installation: the two libraries with their SONAME links, the headers, a
# CMake package (find_package(klov32) -> klov32::klov32, klov32::tty32) and
# a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS klov32 tty32 tty32_headers
  EXPORT klov32Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT klov32Targets
  NAMESPACE klov32::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/klov32)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/klov32Config.cmake.in
  ${PROJECT_BINARY_DIR}/klov32Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/klov32)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/klov32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/klov32Config.cmake ${PROJECT_BINARY_DIR}/klov32ConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/klov32)

configure_file(${PROJECT_SOURCE_DIR}/cmake/klov32.pc.in ${PROJECT_BINARY_DIR}/klov32.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tty32.pc.in ${PROJECT_BINARY_DIR}/tty32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/klov32.pc ${PROJECT_BINARY_DIR}/tty32.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
