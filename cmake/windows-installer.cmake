# The Windows installer, "TALVEN Setup <version>.exe" (packaging/windows/talven.nsi, makensis),
# with talven.exe, the uninstaller and the installer signed with Authenticode when the build is
# given a certificate. No secret is part of the build: the certificate, its key and the file
# holding the key's password are paths given when configuring, e.g.
#   cmake --preset windows -DTALVEN_SIGN_CERT=/secure/talven.pem -DTALVEN_SIGN_KEY=/secure/talven.key \
#         -DTALVEN_SIGN_PASSWORD_FILE=/secure/password -DTALVEN_SIGN_TIMESTAMP_URL=http://timestamp.example
# (or a PKCS#12 file as the certificate, with no key). Included from CMakeLists.txt on Windows
# builds, after talven_exe.

set(TALVEN_SIGN_CERT "" CACHE FILEPATH
    "Authenticode certificate (chain) for talven.exe and the installer: PEM or DER, or a PKCS#12 file with its key; empty: not signed")
set(TALVEN_SIGN_KEY "" CACHE FILEPATH "The certificate's private key (not with a PKCS#12 file)")
set(TALVEN_SIGN_PASSWORD_FILE "" CACHE FILEPATH "A file holding the key's password, if it has one")
set(TALVEN_SIGN_TIMESTAMP_URL "" CACHE STRING "An RFC 3161 time-stamp server for the signatures")
# A signature without a time stamp stops validating when the certificate expires, so a signed
# build needs a time-stamp server; a build that has no network (the tests' throwaway
# certificate) says so with -DTALVEN_SIGN_TIMESTAMP=OFF.
option(TALVEN_SIGN_TIMESTAMP "Time-stamp the signatures (TALVEN_SIGN_TIMESTAMP_URL)" ON)
# The installer's list entry: the service's address and its help.
string(REGEX REPLACE "/+$" "" talven_origin_no_slash "${TALVEN_SERVICE_ORIGIN}")
set(TALVEN_HELP_URL "${talven_origin_no_slash}/help" CACHE STRING
    "The help address the Windows list of installed programs shows (HelpLink)")

# The Windows tests install, update and uninstall through the installer: a build of them without
# makensis would test none of it and still pass, so it fails here instead.
if(TALVEN_BUILD_TESTS)
  find_program(TALVEN_MAKENSIS makensis REQUIRED
               DOC "NSIS, which makes the installer (scripts/deps.sh installs nsis)")
else()
  find_program(TALVEN_MAKENSIS makensis DOC "NSIS, which makes the installer")
  if(NOT TALVEN_MAKENSIS)
    message(WARNING "makensis not found: no installer (scripts/deps.sh installs nsis)")
    return()
  endif()
endif()
# The installer's description is written into its version information as it is made
# (scripts/windows-describe.py, with Debian's python3-pefile).
# The first Python that has it: the one on the path may be another than Debian's.
find_package(Python3 COMPONENTS Interpreter)
set(TALVEN_PEFILE_PYTHON "" CACHE FILEPATH "A Python 3 with pefile")
if(NOT TALVEN_PEFILE_PYTHON)
  foreach(candidate IN ITEMS ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import pefile" RESULT_VARIABLE talven_no_pefile
                    OUTPUT_QUIET ERROR_QUIET)
    if(talven_no_pefile EQUAL 0)
      set(TALVEN_PEFILE_PYTHON ${candidate} CACHE FILEPATH "A Python 3 with pefile" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT TALVEN_PEFILE_PYTHON)
  message(FATAL_ERROR "python3-pefile is missing (scripts/deps.sh installs it): the installer "
          "needs it to describe itself")
endif()
# The installed talven.exe carries no debugging information; it is kept beside the installer,
# for reading crash reports, and the program names it (a debug link).
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "no objcopy for the Windows target (x86_64-w64-mingw32-objcopy)")
endif()
set(talven_sign_env "")
if(TALVEN_SIGN_CERT)
  find_program(TALVEN_OSSLSIGNCODE osslsigncode REQUIRED DOC "Authenticode signing")
  if(TALVEN_SIGN_TIMESTAMP AND TALVEN_SIGN_TIMESTAMP_URL STREQUAL "")
    message(FATAL_ERROR "a signed build needs a time-stamp server (TALVEN_SIGN_TIMESTAMP_URL): "
            "without one the signatures stop validating when the certificate expires; a build "
            "without network can say -DTALVEN_SIGN_TIMESTAMP=OFF")
  endif()
  if(NOT TALVEN_SIGN_TIMESTAMP)
    message(STATUS "Windows signatures are not time-stamped (TALVEN_SIGN_TIMESTAMP=OFF): they "
            "stop validating when the certificate expires")
    set(TALVEN_SIGN_TIMESTAMP_URL "")
  endif()
  set(talven_sign_env TALVEN_SIGN_CERT=${TALVEN_SIGN_CERT} TALVEN_SIGN_KEY=${TALVEN_SIGN_KEY}
      TALVEN_SIGN_PASSWORD_FILE=${TALVEN_SIGN_PASSWORD_FILE}
      TALVEN_SIGN_TIMESTAMP_URL=${TALVEN_SIGN_TIMESTAMP_URL})
endif()
set(talven_sign_script ${PROJECT_SOURCE_DIR}/scripts/windows-sign.sh)

# The finish page's picture (164 x 314, as NSIS's wizard pages take it): the program's icon on
# its own dark blue. Without time stamps the same source gives the same bytes.
set(talven_finish_bitmap ${win_generated}/installer-finish.bmp)
add_custom_command(
  OUTPUT ${talven_finish_bitmap}
  COMMAND ${TALVEN_CONVERT} -size 164x314 "xc:#0b1120" "(" ${PROJECT_SOURCE_DIR}/pages/icon.png
          -resize 128x128 ")" -gravity center -geometry +0-40 -composite -depth 8 -strip
          -type TrueColor BMP3:${talven_finish_bitmap}
  DEPENDS ${PROJECT_SOURCE_DIR}/pages/icon.png
  COMMENT "the installer's finish page picture"
  VERBATIM)

# What the installer says about its maker and its service, written as NSIS reads it (UTF-8).
set(talven_installer_settings ${win_generated}/installer-settings.nsh)
file(CONFIGURE OUTPUT ${talven_installer_settings} @ONLY CONTENT [[
; Generated by CMake: the maker and the service, as the build was configured.
!define PUBLISHER "@TALVEN_PUBLISHER@"
!define COPYRIGHT "@TALVEN_COPYRIGHT@"
!define ABOUT_URL "@talven_origin_no_slash@"
!define HELP_URL "@TALVEN_HELP_URL@"
!define FINISH_BITMAP "@talven_finish_bitmap@"
]])

# talven_installer(<target> <program target> <version> <folder>): <folder>/TALVEN Setup
# <version>.exe holding the program, signed when the build signs. The program is copied to
# <folder>/stage without its debugging information (kept in <folder>/talven.exe.debug), then
# signed, so the build's own talven.exe stays as the linker made it.
function(talven_installer target program version folder)
  set(stage ${folder}/stage)
  set(installer "${folder}/TALVEN Setup ${version}.exe")
  set(symbols ${folder}/talven.exe.debug)
  if(TALVEN_SIGN_CERT)
    set(sign_command ${CMAKE_COMMAND} -E env ${talven_sign_env} bash ${talven_sign_script}
        ${stage}/talven.exe)
    set(sign_define "-DSIGN=bash \"${talven_sign_script}\"")
  else()
    set(sign_command ${CMAKE_COMMAND} -E true)
    set(sign_define "")
  endif()
  add_custom_command(
    OUTPUT ${installer} ${symbols}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${program}> ${symbols}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${symbols}
            $<TARGET_FILE:${program}> ${stage}/talven.exe
    COMMAND ${sign_command}
    COMMAND ${CMAKE_COMMAND} -E env ${talven_sign_env}
            ${TALVEN_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${version}
            -DPROGRAM=${stage}/talven.exe -DICON=${win_generated}/talven.ico
            "-DOUTFILE=${installer}" "-DSETTINGS=${talven_installer_settings}"
            "-DDESCRIBE=${TALVEN_PEFILE_PYTHON} \"${PROJECT_SOURCE_DIR}/scripts/windows-describe.py\""
            ${sign_define} ${PROJECT_SOURCE_DIR}/packaging/windows/talven.nsi
    DEPENDS ${program} ${PROJECT_SOURCE_DIR}/packaging/windows/talven.nsi
            ${PROJECT_SOURCE_DIR}/packaging/windows/talven-texts.nsh
            ${PROJECT_SOURCE_DIR}/scripts/windows-describe.py ${talven_installer_settings}
            ${talven_finish_bitmap} ${win_generated}/talven.ico ${talven_sign_script}
    COMMENT "TALVEN Setup ${version}.exe"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${installer})
endfunction()

talven_installer(talven_installer talven_exe ${PROJECT_VERSION} ${PROJECT_BINARY_DIR}/installer)

if(TALVEN_BUILD_TESTS)
  # The update tests' next release: the same program with the version raised by one patch
  # number. Only its version object and its resources (version information) are compiled again;
  # everything else is talven_exe's.
  math(EXPR next_patch "${PROJECT_VERSION_PATCH} + 1")
  set(TALVEN_NEXT_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${next_patch})
  set(next_generated ${win_generated}/next)
  file(CONFIGURE OUTPUT ${next_generated}/talven_rc_config.h @ONLY CONTENT [[
// Generated by CMake: the update tests' next release.
#pragma once
#define TALVEN_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
#define TALVEN_VERSION_MINOR @PROJECT_VERSION_MINOR@
#define TALVEN_VERSION_PATCH @next_patch@
#define TALVEN_VERSION_TEXT "@TALVEN_NEXT_VERSION@"
#define TALVEN_PRODUCT_NAME "TALVEN"
#define TALVEN_PUBLISHER "@TALVEN_PUBLISHER@"
#define TALVEN_COPYRIGHT "@TALVEN_COPYRIGHT@"
#define TALVEN_MANIFEST_PATH "@PROJECT_SOURCE_DIR@/src/platform/windows/talven.manifest"
]])
  add_library(talven_next_version OBJECT ${PROJECT_SOURCE_DIR}/src/version.cpp)
  target_compile_definitions(talven_next_version PRIVATE TALVEN_VERSION="${TALVEN_NEXT_VERSION}")
  target_include_directories(talven_next_version PRIVATE ${PROJECT_SOURCE_DIR}/src
                             ${win_generated})
  add_executable(talven_next_exe WIN32 ${PROJECT_SOURCE_DIR}/src/platform/windows/talven.rc)
  set_target_properties(talven_next_exe PROPERTIES OUTPUT_NAME talven
                        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/next)
  # Its own version information first, then the program's resources.
  target_include_directories(talven_next_exe BEFORE PRIVATE ${next_generated})
  target_include_directories(talven_next_exe PRIVATE ${win_generated})
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/platform/windows/talven.rc APPEND PROPERTY
               OBJECT_DEPENDS ${next_generated}/talven_rc_config.h)
  add_dependencies(talven_next_exe talven_windows_resources)
  target_link_options(talven_next_exe PRIVATE -municode -static -static-libgcc -static-libstdc++)
  # The next version's object comes before the core's archive, so the archive's is not taken.
  target_link_libraries(talven_next_exe PRIVATE talven_next_version talven_exe_main talven_core
                        talven_windows talven_curl)
  talven_installer(talven_next_installer talven_next_exe ${TALVEN_NEXT_VERSION}
                   ${PROJECT_BINARY_DIR}/tests/windows/installer-next)

  # What the installer tests (tests/windows/e2e/test_installer.py) take from the build.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/tests/windows/installers.json @ONLY CONTENT [[
{
  "version": "@PROJECT_VERSION@",
  "installer": "@PROJECT_BINARY_DIR@/installer/TALVEN Setup @PROJECT_VERSION@.exe",
  "program": "@PROJECT_BINARY_DIR@/installer/stage/talven.exe",
  "next_version": "@TALVEN_NEXT_VERSION@",
  "next_installer": "@PROJECT_BINARY_DIR@/tests/windows/installer-next/TALVEN Setup @TALVEN_NEXT_VERSION@.exe",
  "next_program": "@PROJECT_BINARY_DIR@/tests/windows/installer-next/stage/talven.exe",
  "symbols": "@PROJECT_BINARY_DIR@/installer/talven.exe.debug",
  "built_program": "@PROJECT_BINARY_DIR@/talven.exe",
  "objdump": "@CMAKE_OBJDUMP@",
  "pefile_python": "@TALVEN_PEFILE_PYTHON@",
  "addr2line": "@CMAKE_ADDR2LINE@",
  "publisher": "@TALVEN_PUBLISHER@",
  "copyright": "@TALVEN_COPYRIGHT@",
  "about_url": "@talven_origin_no_slash@",
  "help_url": "@TALVEN_HELP_URL@",
  "signing_certificate": "@TALVEN_SIGN_CERT@"
}
]])
endif()
