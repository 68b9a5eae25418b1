# Run by CPack on the staged install (CPACK_TEMPORARY_INSTALL_DIRECTORY, prefix /usr) before it
# packs it: Debian 12's unit folder, the settings as a conffile, and the copyright and changelog
# in place of the licence text.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(src "${CPACK_ZEL_SOURCE_DIR}")
set(doc "${root}${prefix}/${CPACK_ZEL_DATADIR}/doc/zelkova")

# CPack has stripped the debugging symbols; the compiler's notes go too, as dh_strip does it.
execute_process(COMMAND "${CPACK_ZEL_STRIP}" --remove-section=.comment --remove-section=.note
                        "${root}${prefix}/${CPACK_ZEL_BINDIR}/zelkova" COMMAND_ERROR_IS_FATAL ANY)

# Debian 12 keeps the units of packages in /lib/systemd/system, not /usr/lib/systemd/system;
# the unit is made again so that it starts the binary where the package puts it.
file(REMOVE_RECURSE "${root}${prefix}/lib/systemd")
file(GLOB left "${root}${prefix}/lib/*")
if(NOT left)
  file(REMOVE_RECURSE "${root}${prefix}/lib")
endif()
set(CMAKE_INSTALL_FULL_BINDIR "${prefix}/${CPACK_ZEL_BINDIR}")
configure_file("${src}/dist/zelkova.service.in" "${root}/lib/systemd/system/zelkova.service"
               @ONLY)
file(CHMOD "${root}/lib/systemd/system/zelkova.service" PERMISSIONS OWNER_READ OWNER_WRITE
     GROUP_READ WORLD_READ)

# The settings hold the Matrix token or password and the webhook credentials: root's alone.
# (file(COPY), not file(INSTALL): CPack's DESTDIR would be put in front of the destination.)
file(COPY "${src}/dist/zelkova.env" DESTINATION "${root}/etc/zelkova"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE)

# Debian's copyright file names the licence that /usr/share/common-licenses holds; the packaged
# LICENSE would be a second copy (lintian: extra-license-file). Both files are 0644 whatever mode
# the checkout left on their sources (a umask of 002 makes them 0664).
file(REMOVE "${doc}/LICENSE")
configure_file("${src}/dist/deb/copyright" "${doc}/copyright" COPYONLY NO_SOURCE_PERMISSIONS)
configure_file("${src}/dist/deb/lintian-overrides"
               "${root}${prefix}/share/lintian/overrides/zelkova" COPYONLY
               NO_SOURCE_PERMISSIONS)

# A native package's changelog, one entry for this version, dated as the packaged binary's
# version block is: the commit date of the built revision, or SOURCE_DATE_EPOCH where the build
# fixes it. Outside git, where the block has no date, the time of packaging (or SOURCE_DATE_EPOCH).
execute_process(COMMAND "${root}${prefix}/${CPACK_ZEL_BINDIR}/zelkova" --version
                OUTPUT_VARIABLE block COMMAND_ERROR_IS_FATAL ANY)
if(block MATCHES "\n +build date: +([0-9]+-[0-9]+-[0-9]+T[0-9]+:[0-9]+:[0-9]+Z)")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C TZ=UTC date -u -R
                          -d "${CMAKE_MATCH_1}"
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
else()
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
file(WRITE "${doc}/changelog"
     "zelkova (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * zelkova ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
