# GoogleTest compiled from its sources with the build's own compiler, for the
# cross builds (Windows, ARM), whose targets no installed GoogleTest serves.
# Defines GTest::gtest and GTest::gtest_main.
set(KLOV_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built with the cross toolchain for the tests")
if(NOT EXISTS ${KLOV_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${KLOV_GOOGLETEST_SOURCE_DIR} "
                      "(Debian package googletest, or set KLOV_GOOGLETEST_SOURCE_DIR)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KLOV_GOOGLETEST_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
