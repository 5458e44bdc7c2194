# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the package's staging folder, after the install into
# it and before the package is made: what Debian wants of a package and `cmake --install` does
# not do. /usr/share/doc/kestro/copyright (machine-readable) and changelog.Debian.gz, the lintian
# overrides, and the man pages compressed (gzip -9n: no name or time inside, the same bytes from
# every build), and the programs without the compiler's notes.
list(GET CPACK_KESTRO_DEBIAN_FILES 0 changelog)
list(GET CPACK_KESTRO_DEBIAN_FILES 1 copyright)
list(GET CPACK_KESTRO_DEBIAN_FILES 2 overrides)
set(usr "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(share "${usr}/share")
set(man "${share}/man")
if(NOT IS_DIRECTORY "${man}")
  message(FATAL_ERROR "no man pages in the staging folder: ${man}")
endif()
find_program(GZIP gzip REQUIRED)
find_program(STRIP strip REQUIRED)

# The programs without the compiler's notes, as Debian's own packages are (cpack has stripped
# their symbols already).
file(GLOB programs "${usr}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${STRIP} --remove-section=.comment --remove-section=.note "${program}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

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
