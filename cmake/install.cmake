# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, in three components that the
# Debian packages follow: the tool, the runtime library, and what a program
# needs to build against the library.
include(CMakePackageConfigHelpers)

set(kestro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kestro)

# Man pages and the changelog go out compressed, as Debian keeps them
# (gzip -n: no name or time stamp, so the same sources give the same bytes).
set(kestro_gz_dir ${PROJECT_BINARY_DIR}/gz)
set(kestro_gz_files)
foreach(source docs/kestro.1 docs/kestro.3 cmake/debian/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${kestro_gz_dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kestro_gz_dir}
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${source} > ${kestro_gz_dir}/${name}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND kestro_gz_files ${kestro_gz_dir}/${name}.gz)
endforeach()
add_custom_target(kestro_compressed_docs ALL DEPENDS ${kestro_gz_files})

install(TARGETS kestro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${kestro_gz_dir}/kestro.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# unkestro (kestro -d) and kestrocat (kestro -dc) are links to the tool, as
# their pages are to its page, and the bash completion serves all three
# names (bash-completion loads a completion by the command's name).
set(kestro_links_dir ${PROJECT_BINARY_DIR}/links)
file(MAKE_DIRECTORY ${kestro_links_dir}/bin ${kestro_links_dir}/man1 ${kestro_links_dir}/completions)
foreach(name unkestro kestrocat)
  file(CREATE_LINK kestro ${kestro_links_dir}/bin/${name} SYMBOLIC)
  file(CREATE_LINK kestro.1.gz ${kestro_links_dir}/man1/${name}.1.gz SYMBOLIC)
  file(CREATE_LINK kestro ${kestro_links_dir}/completions/${name} SYMBOLIC)
  install(FILES ${kestro_links_dir}/bin/${name} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${kestro_links_dir}/man1/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${kestro_links_dir}/completions/${name}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tool)
endforeach()
install(FILES src/tool/completion.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
  RENAME kestro COMPONENT tool)

install(TARGETS kestro_shared EXPORT kestro_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS kestro_static kestro_default EXPORT kestro_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/kestro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES ${kestro_gz_dir}/kestro.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)

# Each package's changelog and copyright, under its own name.
set(kestro_runtime_package libkestro${PROJECT_VERSION_MAJOR})
foreach(pair "tool;kestro" "runtime;${kestro_runtime_package}" "dev;libkestro-dev")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${kestro_gz_dir}/changelog.gz cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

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

# pkg-config: written when it is installed, for the prefix it is installed
# under (cmake --install --prefix, or /usr for the Debian packages), so
# that its paths are plain absolute ones wherever it lands. No
# Libs.private: the library needs only the C library, and naming the C++
# runtime there would make a static C link fail on every machine without
# libstdc++'s development files.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kestro.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/kestro.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/kestro.pc\")
" COMPONENT dev)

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
# The shared library's shlibs file, so that programs built against it depend
# on this version or later; Debian's ldconfig trigger instead of the scripts
# CPack would add (cmake/debian/repack.cmake); binaries without symbols.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/repack.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kestro)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "compress or restore one file with an adaptive order-0 arithmetic coder
kestro codes every byte with a carry-less 32-bit range coder fed by one
adaptive frequency model over the 256 byte values, and restores it exactly.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kestro_runtime_package})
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
configure_file(cmake/debian/cpack_config.cmake.in ${PROJECT_BINARY_DIR}/kestro_cpack_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/kestro_cpack_config.cmake)
include(CPack)
