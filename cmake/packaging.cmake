# Installing TALVEN as a Linux program: `cmake --install` puts the binary, its desktop entry, its
# icons and its AppStream metainfo under CMAKE_INSTALL_PREFIX, and `cpack` makes a Debian package
# of them. The entry names the program by its installed path, so the prefix is fixed when the
# build is configured (the release preset uses /usr) and the package installs there too.
include(GNUInstallDirs)

set(TALVEN_APP_ID app.talven.desktop)  # kAppIdentifier (src/app_info.h)
set(TALVEN_APPLICATIONS_DIR ${CMAKE_INSTALL_FULL_DATADIR}/applications)
set(TALVEN_HICOLOR_DIR ${CMAKE_INSTALL_FULL_DATADIR}/icons/hicolor)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS talven RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The entry is written by the program's own code (link_desktop_entry with shell::program_entry),
# so the installed one offers the same launcher actions, in the same languages, as the one a
# start from a build folder writes per user.
add_executable(talven_desktop_entry ${PROJECT_SOURCE_DIR}/packaging/desktop_entry_tool.cpp)
target_compile_options(talven_desktop_entry PRIVATE ${TALVEN_WARNINGS})
target_link_libraries(talven_desktop_entry PRIVATE talven_linux)
set(entry_file ${packaging_out}/${TALVEN_APP_ID}.desktop)
add_custom_command(
  OUTPUT ${entry_file}
  COMMAND talven_desktop_entry ${CMAKE_INSTALL_FULL_BINDIR}/talven ${entry_file}
  DEPENDS talven_desktop_entry
  COMMENT "Desktop entry for ${CMAKE_INSTALL_FULL_BINDIR}/talven"
  VERBATIM)
set(packaged_files ${entry_file})
install(FILES ${entry_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# pages/icon.png is 256x256; launchers and task bars ask the theme for smaller sizes, scaled here
# with ImageMagick when it is there (without it only the 256x256 is installed).
set(icon_source ${PROJECT_SOURCE_DIR}/pages/icon.png)
install(FILES ${icon_source} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME ${TALVEN_APP_ID}.png)
find_program(TALVEN_CONVERT convert DOC "ImageMagick's convert, which scales the icon")
if(TALVEN_CONVERT)
  foreach(size 16 22 24 32 48 64 128)
    set(icon ${packaging_out}/icons/${size}x${size}/${TALVEN_APP_ID}.png)
    # Without time stamps, the same source gives the same bytes.
    add_custom_command(
      OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/icons/${size}x${size}
      COMMAND ${TALVEN_CONVERT} ${icon_source} -resize ${size}x${size} -depth 8 -strip
              -define png:exclude-chunks=date,time ${icon}
      DEPENDS ${icon_source}
      COMMENT "Icon ${size}x${size}"
      VERBATIM)
    list(APPEND packaged_files ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  message(STATUS "ImageMagick's convert not found: only the 256x256 icon is installed")
endif()
add_custom_target(talven_packaged_files ALL DEPENDS ${packaged_files})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/${TALVEN_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# ---------------------------------------------------------------------------------------------
# The update channel: the release signer's OpenPGP public key as apt's keyring, and (written by
# the postinst at the first install) the source of TALVEN's repository signed by it.
set(TALVEN_ARCHIVE_KEY "" CACHE FILEPATH
    "The release signer's OpenPGP public key (gpg --export, binary or armored) that the package \
brings as apt's keyring for TALVEN's repository; without it the package has no update channel")
option(TALVEN_REQUIRE_UPDATE_CHANNEL
       "Fail the configure without TALVEN_ARCHIVE_KEY (the release preset sets it)" OFF)
set(TALVEN_APT_URI ${TALVEN_SERVICE_ORIGIN}/apt)
set(TALVEN_APT_KEYRING_FILE ${CMAKE_INSTALL_FULL_DATADIR}/keyrings/talven-archive-keyring.gpg)
set(TALVEN_APT_SOURCES_FILE /etc/apt/sources.list.d/talven.sources)
# What the maintainer scripts remember between a removal and the next install.
set(TALVEN_STATE_DIR /var/lib/talven)
if(TALVEN_ARCHIVE_KEY)
  if(NOT EXISTS ${TALVEN_ARCHIVE_KEY})
    message(FATAL_ERROR "TALVEN_ARCHIVE_KEY names no file: ${TALVEN_ARCHIVE_KEY}")
  endif()
  find_program(TALVEN_GPG gpg REQUIRED DOC "GnuPG, which reads the release signer's key")
  set(keyring ${packaging_out}/talven-archive-keyring.gpg)
  # apt reads plain OpenPGP packets at a .gpg path: the key, armored or not, is imported into a
  # home of its own and exported from there as exactly that.
  set(key_home ${packaging_out}/archive-key-home)
  add_custom_command(
    OUTPUT ${keyring}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${key_home} ${keyring}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${key_home}
    COMMAND ${CMAKE_COMMAND} -E env GNUPGHOME=${key_home}
            ${TALVEN_GPG} --batch --no-options --quiet --import ${TALVEN_ARCHIVE_KEY}
    COMMAND ${CMAKE_COMMAND} -E env GNUPGHOME=${key_home}
            ${TALVEN_GPG} --batch --no-options --quiet --output ${keyring} --export
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${key_home}
    DEPENDS ${TALVEN_ARCHIVE_KEY}
    COMMENT "apt's keyring of the release signer's key"
    VERBATIM)
  add_custom_target(talven_archive_keyring ALL DEPENDS ${keyring})
  install(FILES ${keyring} DESTINATION ${CMAKE_INSTALL_DATADIR}/keyrings)
elseif(TALVEN_REQUIRE_UPDATE_CHANNEL)
  # A release package without the key installs fine and then never updates: nobody would notice
  # until the next release went unseen.
  message(FATAL_ERROR "TALVEN_ARCHIVE_KEY is empty: the package would bring no update channel. "
          "Give the release signer's OpenPGP public key (gpg --export), or "
          "-DTALVEN_REQUIRE_UPDATE_CHANNEL=OFF for a package without one")
else()
  message(STATUS "TALVEN_ARCHIVE_KEY not set: the package brings no update channel")
endif()

# ---------------------------------------------------------------------------------------------
# The Debian package: `cpack -G DEB` in the build folder (or `cpack --preset release`).
configure_file(${PROJECT_SOURCE_DIR}/packaging/postinst.in ${packaging_out}/postinst @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/postrm.in ${packaging_out}/postrm @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

set(TALVEN_PACKAGE_MAINTAINER "TALVEN" CACHE STRING
    "The Debian package's Maintainer field (\"Name <address>\")")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME talven)
set(CPACK_PACKAGE_VENDOR TALVEN)
set(CPACK_PACKAGE_HOMEPAGE_URL https://www.talven.app)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The TALVEN web application in a desktop window")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "TALVEN desktop hosts the TALVEN web application and gives it call audio, call detection, "
       "the overlay, screen pictures, global shortcuts, the tray menu, sign-in links and signed "
       "updates.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALVEN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the XDG tools that the program runs for links (xdg-mime,
# xdg-open). Qt WebEngine's renderer program (libqt6webenginecore6-bin) comes with its library's
# symbols file; scripts/package-test.sh checks that it does.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# In a Wayland session the windows need XWayland, and the screen picture and the shortcuts the
# desktop's portals; an X11 session needs neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xwayland, xdg-desktop-portal")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${packaging_out}/postinst;${packaging_out}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
