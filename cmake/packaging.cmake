# Installation layout and the Debian package (cmake --build build --target package).
#
# The package installs the service as /usr/bin/syscmd, its systemd unit, an
# example configuration as /etc/syscmd/config.yaml (a conffile, passwords
# empty) and a man page. Library dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

set(SYSCMD_DEB_DIR ${CMAKE_SOURCE_DIR}/deploy/debian)
set(SYSCMD_GEN_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${SYSCMD_GEN_DIR})

# The packaged binary is stripped the way Debian's own tools strip (CPack's
# stripping only reaches install(TARGETS), and the binary is renamed here).
find_program(SYSCMD_STRIP NAMES ${CMAKE_STRIP} strip REQUIRED)
add_custom_command(OUTPUT ${SYSCMD_GEN_DIR}/syscmd
  COMMAND ${SYSCMD_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded
          -o ${SYSCMD_GEN_DIR}/syscmd $<TARGET_FILE:cmd>
  DEPENDS cmd VERBATIM)
add_custom_target(syscmd_stripped ALL DEPENDS ${SYSCMD_GEN_DIR}/syscmd)
install(PROGRAMS ${SYSCMD_GEN_DIR}/syscmd DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/syscmd.service DESTINATION lib/systemd/system)
install(FILES ${SYSCMD_DEB_DIR}/config.yaml DESTINATION /etc/syscmd)
install(FILES ${SYSCMD_DEB_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian wants manual pages and changelogs compressed, reproducibly (-n).
foreach(pair IN ITEMS "syscmd.1|syscmd.1.gz" "changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 dst)
  add_custom_command(OUTPUT ${SYSCMD_GEN_DIR}/${dst}
    COMMAND gzip -9n -c ${SYSCMD_DEB_DIR}/${src} > ${SYSCMD_GEN_DIR}/${dst}
    DEPENDS ${SYSCMD_DEB_DIR}/${src} VERBATIM)
  list(APPEND SYSCMD_GZ ${SYSCMD_GEN_DIR}/${dst})
endforeach()
add_custom_target(syscmd_docs ALL DEPENDS ${SYSCMD_GZ})
install(FILES ${SYSCMD_GEN_DIR}/syscmd.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${SYSCMD_GEN_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME syscmd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "System command service maintainers <syscmd@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system command service of the IoT platform (workflow job worker)")
set(CPACK_PACKAGE_DESCRIPTION
  "Activates the system command jobs of the workflow engine, resolves the\n placeholders and script fragments of each step's configuration and asks the\n platform's driver service to run the command on one asset or a batch.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${SYSCMD_DEB_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
