# The Debian package: `cmake --build build --target package` makes
# build/larko_<version>_<arch>.deb with CPack. The layout keeps the
# executable's directory as its resource directory:
#
#   /usr/lib/larko/larko              the executable
#   /usr/lib/larko/larko-support      makes the support bundle
#   /usr/lib/larko/liblarko-shell.so  the windowed shell module
#   /usr/lib/larko/resources/         the device agent, the till screen and
#                                     the page processes' extension
#   /usr/lib/larko/node               link to the system's Node.js
#   /usr/bin/larko                    link to the executable
#   /usr/bin/larko-support            link to larko-support
#   /usr/share/applications/larko-till.desktop, and the icon in hicolor
#   /usr/share/man/man1/larko.1.gz, larko-support.1.gz
#
# Dependencies come from the shared libraries the files really use
# (dpkg-shlibdeps), plus Node.js.

set(larko_pkg ${CMAKE_BINARY_DIR}/package)
# Who answers for the package, and where it lives: the release build sets
# the real ones; the defaults name nothing real, and say so when packed.
set(LARKO_MAINTAINER "Larko Till developers <till-shell@larko.example>" CACHE STRING
    "The package's maintainer, \"Name <mail>\"")
set(LARKO_HOMEPAGE "https://larko.example/till" CACHE STRING "The package's home page")
foreach(setting LARKO_MAINTAINER LARKO_HOMEPAGE)
  if(${setting} MATCHES "\\.example[/>]|\\.example$")
    message(STATUS "${setting} names an .example host: set it for a release package")
  endif()
endforeach()
set(larko_libdir lib/larko)

install(TARGETS larko larko_support_program RUNTIME DESTINATION ${larko_libdir})
install(TARGETS larko_shell_module LIBRARY DESTINATION ${larko_libdir})
install(DIRECTORY ${CMAKE_BINARY_DIR}/resources/ DESTINATION ${larko_libdir}/resources
        PATTERN .stamp EXCLUDE PATTERN page-extension EXCLUDE)
# The page processes' extension, stripped like the other libraries.
install(TARGETS larko_page_extension LIBRARY DESTINATION ${larko_libdir}/resources/page-extension)

# Relative links, so that they hold wherever the package root is unpacked.
file(MAKE_DIRECTORY ${larko_pkg}/links/lib ${larko_pkg}/links/bin)
file(CREATE_LINK ../../bin/node ${larko_pkg}/links/lib/node SYMBOLIC)
file(CREATE_LINK ../lib/larko/larko ${larko_pkg}/links/bin/larko SYMBOLIC)
file(CREATE_LINK ../lib/larko/larko-support ${larko_pkg}/links/bin/larko-support SYMBOLIC)
install(FILES ${larko_pkg}/links/lib/node DESTINATION ${larko_libdir})
install(FILES ${larko_pkg}/links/bin/larko ${larko_pkg}/links/bin/larko-support DESTINATION bin)

# The menu entry, made by the shell's own code for the installed launcher.
add_executable(larko_desktop_entry ${PROJECT_SOURCE_DIR}/src/tools/desktop_entry.cc)
target_link_libraries(larko_desktop_entry PRIVATE larko_shell)
add_custom_command(
  OUTPUT ${larko_pkg}/larko-till.desktop
  COMMAND larko_desktop_entry /usr/bin/larko > ${larko_pkg}/larko-till.desktop
  DEPENDS larko_desktop_entry)
install(FILES ${larko_pkg}/larko-till.desktop DESTINATION share/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/icons/larko-till.png
        DESTINATION share/icons/hicolor/256x256/apps)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/copyright.in ${larko_pkg}/copyright @ONLY)
install(FILES ${larko_pkg}/copyright DESTINATION share/doc/larko)
configure_file(${PROJECT_SOURCE_DIR}/data/debian/changelog.in ${larko_pkg}/changelog @ONLY)
add_custom_command(
  OUTPUT ${larko_pkg}/changelog.gz
  COMMAND gzip -9 -n -c ${larko_pkg}/changelog > ${larko_pkg}/changelog.gz
  DEPENDS ${larko_pkg}/changelog)
install(FILES ${larko_pkg}/changelog.gz DESTINATION share/doc/larko)
set(larko_man_pages)
foreach(page larko larko-support)
  add_custom_command(
    OUTPUT ${larko_pkg}/${page}.1.gz
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/data/man/${page}.1 > ${larko_pkg}/${page}.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/data/man/${page}.1)
  install(FILES ${larko_pkg}/${page}.1.gz DESTINATION share/man/man1)
  list(APPEND larko_man_pages ${larko_pkg}/${page}.1.gz)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larko)
set(CPACK_PACKAGE_VERSION ${LARKO_VERSION})
set(CPACK_PACKAGE_CONTACT "${LARKO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kiosk shell of the Larko Till point of sale")
set(CPACK_PACKAGE_DESCRIPTION
  "The desktop program that turns a point-of-sale PC into a Larko Till: one kiosk
window for the till screen, served by the device agent it runs beside it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS nodejs)
if(LARKO_LIBFPRINT)
  # The fingerprint reader backend; its readers' udev rules come with it.
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libfprint-2-2 (>= 1:1.94)")
endif()
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LARKO_HOMEPAGE})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
add_custom_target(larko_package_files ALL
  DEPENDS ${larko_pkg}/larko-till.desktop ${larko_pkg}/changelog.gz ${larko_man_pages})
# CPack calls ldconfig from postinst and postrm for any library under
# /usr/lib, though the shell's module lies in a private folder no linker
# looks in; the package is repacked without those scripts.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_without_ldconfig.cmake)
include(CPack)
