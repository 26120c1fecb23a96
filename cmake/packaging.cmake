# What `cmake --install` puts where, and the Debian package CPack makes of
# it (scripts/package.sh). Paths follow the Debian layout when the prefix is
# /usr: programs in bin, the software SKF driver in the multiarch library
# folder, data under share.
include(GNUInstallDirs)

set(pkg ${CMAKE_SOURCE_DIR}/packaging)

install(TARGETS sealdesk_corvina HaltTool sealdesk_cert sealdesk_reg softskf_tool
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Debian's multiarch folder whatever the prefix, so the package made from
# any build tree puts the driver where the README says.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(sealdesk_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(sealdesk_libdir ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS softskf LIBRARY DESTINATION ${sealdesk_libdir}/sealdesk)

install(FILES ${CMAKE_SOURCE_DIR}/web/sealdesk.js DESTINATION ${CMAKE_INSTALL_DATADIR}/sealdesk/web)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/demo DESTINATION ${CMAKE_INSTALL_DATADIR}/sealdesk/web)

# The desktop: the tray program's menu entry and the entry that starts it
# with every session, HaltTool's menu entry, and their icons under the names
# the entries give (Icon=), scalable and as PNGs at the sizes menus,
# launchers and trays look up, rendered from the drawings at build time.
set(desktop ${CMAKE_SOURCE_DIR}/zeb_acx_v3/desktop)
install(FILES ${desktop}/sealdesk_corvina.desktop ${pkg}/HaltTool.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${desktop}/sealdesk_corvina-autostart.desktop DESTINATION /etc/xdg/autostart)
set(icons "sealdesk_corvina=${desktop}/sealdesk_corvina.svg"
          "sealdesk-halttool=${CMAKE_SOURCE_DIR}/zeb_acx_v3/HaltTool/res/HaltTool.svg")
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_pngs "")
foreach(icon IN LISTS icons)
  string(REGEX REPLACE "=.*" "" name ${icon})
  string(REGEX REPLACE "^[^=]*=" "" svg ${icon})
  install(FILES ${svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${name}.svg)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${name}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg}
      DEPENDS ${svg} VERBATIM)
    list(APPEND icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endforeach()
add_custom_target(sealdesk_icons ALL DEPENDS ${icon_pngs})

# Tags lintian raises that this package cannot help, each with its reason.
install(FILES ${pkg}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sealdesk)

# Man pages go compressed, as Debian wants them.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_pages sealdesk_corvina HaltTool sealdesk_cert sealdesk_reg softskf)
set(man_gz "")
foreach(page IN LISTS man_pages)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_EXECUTABLE} -9nc ${pkg}/man/${page}.1 > ${out}
    DEPENDS ${pkg}/man/${page}.1 VERBATIM)
  list(APPEND man_gz ${out})
endforeach()
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND ${GZIP_EXECUTABLE} -9nc ${pkg}/changelog > ${changelog_gz}
  DEPENDS ${pkg}/changelog VERBATIM)
add_custom_target(sealdesk_package_docs ALL DEPENDS ${man_gz} ${changelog_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(docdir ${CMAKE_INSTALL_DATADIR}/doc/sealdesk)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${pkg}/copyright DESTINATION ${docdir})
install(FILES ${changelog_gz} DESTINATION ${docdir})

# The machine registry: root's, written by administrators (sudo sealdesk_reg).
install(DIRECTORY DESTINATION /etc/sealdesk/registry)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sealdesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "sealdesk developers <devel@sealdesk.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local signing service for web applications")
set(CPACK_PACKAGE_DESCRIPTION "A tray program listens on a local port; web pages POST API calls to it over
HTTPS or plain HTTP to pick the user's signing certificate, sign data,
digests or files (raw or PKCS#7 SignedData), verify signatures, hash, and
read certificate and PKCS#7 details. Keys live in a software certificate
store, on SKF tokens or on PKCS#11 tokens; RSA and SM2.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  # dpkg-shlibdeps finds the libraries in the sysroot and their packages in
  # the table scripts/setup.sh made there (as debian/shlibs.local).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu ${CMAKE_SYSROOT}/lib/aarch64-linux-gnu)
  set(CPACK_SEALDESK_SHLIBS_LOCAL ${CMAKE_SYSROOT}/.sealdesk-shlibs)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/cpack-shlibs-local.cmake)
endif()
# The trust repair adds the server's root to the browsers' NSS databases
# with certutil; the site question reads the public-suffix list (libpsl
# itself comes through the shared-library dependencies).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools, publicsuffix")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Files under /etc are the administrator's: dpkg keeps their changes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg}/conffiles)
include(CPack)
