# SPDX-License-Identifier: MIT
# Run by cpack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS).
#
# Every package is rebuilt with dpkg-deb, its files and control data
# unchanged but for two things:
#
#  * Modes. CPack makes the packages' directories with the builder's umask,
#    so a build under umask 077 would ship 0700 directories (lintian's
#    non-standard-dir-perm) and differ from one under 022. Here every
#    directory is 0755, every file 0644, the programs in usr/bin 0755,
#    whatever the umask.
#  * The runtime library. CPack gives a package with a shared library
#    postinst and postrm scripts that call ldconfig; Debian wants the
#    ldconfig trigger instead and no scripts. It also gains the library's
#    symbols file (cmake/debian/symbols: each function with the version that
#    added it, so that a program gets the dependency its newest function
#    needs).
#
# dpkg-deb, like cpack, dates what it packs by SOURCE_DATE_EPOCH, which the
# project's CPack configuration sets.
set(kestro_dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(kestro_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(name MATCHES "^libkestro[0-9]+_.*\\.deb$")
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/symbols" "${tree}/DEBIAN/symbols")
  endif()
  file(GLOB_RECURSE kestro_entries LIST_DIRECTORIES true "${tree}/*")
  foreach(entry IN LISTS kestro_entries)
    if(IS_SYMLINK "${entry}")
      continue()
    elseif(IS_DIRECTORY "${entry}")
      file(CHMOD "${entry}" PERMISSIONS ${kestro_dir_mode})
    elseif(entry MATCHES "^${tree}/usr/bin/")
      file(CHMOD "${entry}" PERMISSIONS ${kestro_dir_mode})
    else()
      file(CHMOD "${entry}" PERMISSIONS ${kestro_file_mode})
    endif()
  endforeach()
  file(CHMOD "${tree}" PERMISSIONS ${kestro_dir_mode})
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
