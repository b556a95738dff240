# SPDX-License-Identifier: MIT
# Run by cpack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS).
# CPack gives a package with a shared library postinst and postrm scripts
# that call ldconfig; Debian wants the ldconfig trigger instead and no
# scripts. The runtime library's package is rebuilt that way with dpkg-deb,
# its files and the rest of its control data unchanged, and gains the
# library's symbols file (cmake/debian/symbols: each function with the
# version that added it, so that a program gets the dependency its newest
# function needs). dpkg-deb, like cpack, dates what it packs by
# SOURCE_DATE_EPOCH, which the project's CPack configuration sets.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^libkestro[0-9]+_.*\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
  file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/symbols" "${tree}/DEBIAN/symbols")
  file(CHMOD "${tree}/DEBIAN/triggers" "${tree}/DEBIAN/symbols"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
