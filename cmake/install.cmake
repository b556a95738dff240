# What `cmake --install` puts under the prefix, in three components that the
# Debian packages follow: the tool, the runtime library, and what a program
# needs to build against the library.
include(CMakePackageConfigHelpers)

set(kestro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestro)

install(TARGETS kestro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES docs/kestro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

install(TARGETS kestro_shared EXPORT kestro_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS kestro_static kestro_default EXPORT kestro_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/kestro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES docs/kestro.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# find_package(kestro 1 CONFIG): kestro::kestro (the shared library),
# kestro::kestro_shared and kestro::kestro_static; any 1.x satisfies 1.
install(EXPORT kestro_targets NAMESPACE kestro:: FILE kestroTargets.cmake
  DESTINATION ${kestro_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/kestroConfig.cmake.in ${PROJECT_BINARY_DIR}/kestroConfig.cmake
  INSTALL_DESTINATION ${kestro_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestroConfig.cmake ${PROJECT_BINARY_DIR}/kestroConfigVersion.cmake
  DESTINATION ${kestro_cmake_dir} COMPONENT dev)

# pkg-config: every path relative to the file's own place, so it is right
# for whatever prefix the install is given. No Libs.private: the library
# needs only the C library, and naming the C++ runtime there would make a
# static C link fail on every machine without libstdc++'s development files.
file(RELATIVE_PATH kestro_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" kestro_pc_to_prefix "${kestro_pc_to_prefix}")
configure_file(cmake/kestro.pc.in ${PROJECT_BINARY_DIR}/kestro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages: cpack -G DEB in the release build tree.
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VENDOR "kestro developers")
set(CPACK_PACKAGE_CONTACT "kestro developers <dev@kestro.invalid>")
# Each package's summary is the first line of its description.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kestro)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "compress or restore one file with an adaptive order-0 arithmetic coder
kestro codes every byte with a carry-less 32-bit range coder fed by one
adaptive frequency model over the 256 byte values, and restores it exactly.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkestro${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "adaptive order-0 arithmetic coder library
The kestro engine as a shared library: compress and restore buffers and
stdio streams in the kestro format.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkestro-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "adaptive order-0 arithmetic coder library: development files
The header, the static library, the pkg-config file, the CMake package
and the manual page of the kestro C library.")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL tool runtime dev)
include(CPack)
