# SPDX-License-Identifier: MIT
# What the Windows zip holds (cpack -G ZIP in the Windows build tree): a
# flat layout, not the Debian tree.
#
#   bin/kestro.exe          the tool, needing only the system's own DLLs
#   bin/unkestro.exe        the same program, as kestro -d
#   bin/kestrocat.exe       ... and as kestro -dc
#   bin/libkestro-1.dll     the library
#   lib/libkestro.dll.a     its import library, for mingw-w64
#   lib/kestro.def          its exports, for another toolchain's import
#                           library (lib /def:kestro.def /machine:x64)
#   lib/libkestro.a         the static library, for mingw-w64 (KESTRO_STATIC)
#   include/kestro.h        the header, which is the manual
#   LICENSE, README.txt
install(TARGETS kestro RUNTIME DESTINATION bin COMPONENT tool)
install(PROGRAMS $<TARGET_FILE_DIR:kestro>/unkestro.exe $<TARGET_FILE_DIR:kestro>/kestrocat.exe
  DESTINATION bin COMPONENT tool)
install(TARGETS kestro_shared RUNTIME DESTINATION bin COMPONENT runtime ARCHIVE DESTINATION lib COMPONENT dev)
install(TARGETS kestro_static ARCHIVE DESTINATION lib COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/kestro.def DESTINATION lib COMPONENT dev)
install(FILES include/kestro.h DESTINATION include COMPONENT dev)
install(FILES LICENSE cmake/windows/README.txt DESTINATION . COMPONENT tool)

set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VENDOR "kestro developers")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME kestro-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
# Already stripped, by the linker (strip would add a time stamp).
set(CPACK_STRIP_FILES OFF)
include(CPack)
