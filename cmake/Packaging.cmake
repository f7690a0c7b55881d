# Installation: the two libraries with their SONAME links, the headers, a
# CMake package (find_package(klov32) -> klov32::klov32, klov32::tty32) and
# a pkg-config file.
#
# Install components, one per Debian package (scripts/package):
#   runtime  the two shared libraries (libklov32-1)
#   dev      headers, .so links, CMake and pkg-config files, section 3 pages
#            (libklov32-dev)
#   klov     the tool and its page (klov, in tools/klov)
include(CMakePackageConfigHelpers)

install(TARGETS klov32 tty32 tty32_headers
  EXPORT klov32Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT klov32Targets
  NAMESPACE klov32::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/klov32
  COMPONENT dev)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/klov32Config.cmake.in
  ${PROJECT_BINARY_DIR}/klov32Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/klov32)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/klov32ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/klov32Config.cmake ${PROJECT_BINARY_DIR}/klov32ConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/klov32
  COMPONENT dev)

# The pkg-config files locate the prefix relative to their own directory, so
# that a tree installed with `cmake --install --prefix <dir>` (or moved after
# installation) still points at itself rather than at the configured prefix.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KLOV_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KLOV_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KLOV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KLOV_PC_PREFIX_FROM_PCFILEDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
       ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" KLOV_PC_PREFIX_FROM_PCFILEDIR "${KLOV_PC_PREFIX_FROM_PCFILEDIR}")
  set(KLOV_PC_PREFIX "\${pcfiledir}/${KLOV_PC_PREFIX_FROM_PCFILEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/klov32.pc.in ${PROJECT_BINARY_DIR}/klov32.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tty32.pc.in ${PROJECT_BINARY_DIR}/tty32.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/klov32.pc ${PROJECT_BINARY_DIR}/tty32.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
