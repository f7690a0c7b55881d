# CLI11 and nlohmann-json for a cross build: both are header-only, so the
# build machine's Debian packages (libcli11-dev, nlohmann-json3-dev) serve
# any target. Their headers cannot be used from /usr/include, which also
# holds the build machine's C library headers that would shadow the target's,
# so the two packages (headers and CMake package files) are copied into the
# build tree under header-only/usr, a root that find_package searches beside
# the target's own.
include_guard(GLOBAL)

set(KLOV_HOST_HEADER_ROOT ${CMAKE_BINARY_DIR}/header-only)
foreach(package IN ITEMS "CLI11;CLI;CLI/CLI.hpp" "nlohmann_json;nlohmann;nlohmann/json.hpp")
  list(GET package 0 name)
  list(GET package 1 include_dir)
  list(GET package 2 header)
  find_path(KLOV_HOST_${name}_INCLUDE ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_path(KLOV_HOST_${name}_CONFIG ${name}Config.cmake PATHS /usr/share/cmake/${name} /usr/lib/cmake/${name}
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT KLOV_HOST_${name}_INCLUDE OR NOT KLOV_HOST_${name}_CONFIG)
    message(FATAL_ERROR "The cross build of the klov tool needs the build machine's ${name} package "
                        "(scripts/setup installs libcli11-dev and nlohmann-json3-dev)")
  endif()
  file(COPY ${KLOV_HOST_${name}_INCLUDE}/${include_dir} DESTINATION ${KLOV_HOST_HEADER_ROOT}/usr/include)
  file(COPY ${KLOV_HOST_${name}_CONFIG}/ DESTINATION ${KLOV_HOST_HEADER_ROOT}/usr/share/cmake/${name})
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${KLOV_HOST_HEADER_ROOT})
