# Fails, naming each file, when a version written outside project() says something else than it. npm reads
# package.json and package-lock.json, and the page run from the source tree reads ui/build-info.js: the build
# makes none of them, so they hold a copy. The macOS and Windows files are made by the build on every platform
# (app/CMakeLists.txt); they are read here as those builds would use them.
# Run with cmake -DVERSION=<project version> -DSOURCE_DIR=<repository> -DAPP_BINARY_DIR=<build>/app -P.
cmake_minimum_required(VERSION 3.25)

set(failures "")
function(expect what found)
  if(NOT found STREQUAL VERSION)
    set(failures "${failures}\n  ${what}: \"${found}\"" PARENT_SCOPE)
  endif()
endfunction()

# The first group of `pattern` in `file`, or "(missing)".
function(match_in file pattern out)
  file(READ "${file}" text)
  if(text MATCHES "${pattern}")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "(missing)" PARENT_SCOPE)
  endif()
endfunction()

file(READ "${SOURCE_DIR}/package.json" package)
string(JSON found ERROR_VARIABLE error GET "${package}" version)
expect("package.json version" "${found}")
file(READ "${SOURCE_DIR}/package-lock.json" lock)
string(JSON found ERROR_VARIABLE error GET "${lock}" version)
expect("package-lock.json version" "${found}")
string(JSON found ERROR_VARIABLE error GET "${lock}" packages "" version)
expect("package-lock.json packages[\"\"].version" "${found}")

# file | what | pattern whose first group is a version
set(checks
  "${SOURCE_DIR}/ui/build-info.js|ui/build-info.js APP_VERSION|APP_VERSION = \"([^\"]*)\""
  "${APP_BINARY_DIR}/Info.plist|Info.plist CFBundleShortVersionString|CFBundleShortVersionString</key>[ \n]*<string>([^<]*)"
  "${APP_BINARY_DIR}/Info.plist|Info.plist CFBundleVersion|CFBundleVersion</key>[ \n]*<string>([^<]*)"
  "${APP_BINARY_DIR}/tolvane-bridge.rc|tolvane-bridge.rc FileVersion|\"FileVersion\", \"([^\"]*)\""
  "${APP_BINARY_DIR}/tolvane-bridge.rc|tolvane-bridge.rc ProductVersion|\"ProductVersion\", \"([^\"]*)\"")
foreach(check IN LISTS checks)
  string(REPLACE "|" ";" check "${check}")
  list(GET check 0 file)
  list(GET check 1 what)
  list(GET check 2 pattern)
  match_in("${file}" "${pattern}" found)
  expect("${what}" "${found}")
endforeach()

# The numeric records of the Windows resources: major,minor,patch,0.
foreach(record FILEVERSION PRODUCTVERSION)
  match_in("${APP_BINARY_DIR}/tolvane-bridge.rc" "\n *${record} ([0-9]+,[0-9]+,[0-9]+),0\n" found)
  string(REPLACE "," "." found "${found}")
  expect("tolvane-bridge.rc ${record}" "${found}")
endforeach()

if(failures)
  message(FATAL_ERROR "these say another version than project()'s ${VERSION}:${failures}")
endif()
