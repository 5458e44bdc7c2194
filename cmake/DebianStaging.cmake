# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the package's staging folder, after the install into
# it and before the package is made: what Debian wants of a package and `cmake --install` does
# not do. /usr/share/doc/kestro/copyright (machine-readable) and changelog.Debian.gz, the lintian
# overrides, and the man pages compressed (gzip -9n: no name or time inside, the same bytes from
# every build).
list(GET CPACK_KESTRO_DEBIAN_FILES 0 changelog)
list(GET CPACK_KESTRO_DEBIAN_FILES 1 copyright)
list(GET CPACK_KESTRO_DEBIAN_FILES 2 overrides)
file(GLOB_RECURSE manuals LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man")
list(FILTER manuals EXCLUDE REGEX "/share/man/.")
if(NOT manuals)
  message(FATAL_ERROR "no share/man in the staging folder ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
list(GET manuals 0 man)
get_filename_component(share "${man}" DIRECTORY)
find_program(GZIP gzip REQUIRED)

file(GLOB pages "${man}/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND ${GZIP} -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

set(doc "${share}/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${copyright}" "${doc}/copyright")
file(COPY_FILE "${changelog}" "${doc}/changelog.Debian")
execute_process(COMMAND ${GZIP} -9nf "${doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY "${share}/lintian/overrides")
file(COPY_FILE "${overrides}" "${share}/lintian/overrides/${CPACK_PACKAGE_NAME}")
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz" "${share}/lintian/overrides/${CPACK_PACKAGE_NAME}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
