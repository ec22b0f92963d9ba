# Writes the page's table of the core's status texts: a JavaScript module mapping each English text to the key of
# its translation, "core." and the constant's name. The header stays the one list; the page keeps no copy by hand.
# Run with cmake -P and:
#   OUTPUT   the module to write
#   HEADER   (optional) the header with the texts; when not given, the one status_texts.hpp under src/ (for the
#            page's tests outside a build, which must not need to know where the header lives)
# Stops with an error on anything in the header it would not read exactly, rather than leave a text out.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED HEADER)
  file(GLOB_RECURSE HEADER LIST_DIRECTORIES false "${CMAKE_CURRENT_LIST_DIR}/../src/status_texts.hpp")
  list(LENGTH HEADER found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "expected one status_texts.hpp under src/, found ${found}: ${HEADER}")
  endif()
endif()

file(READ "${HEADER}" source)
# CMake's lists are split at ";": the header's own stand in for them while it is read.
string(REPLACE ";" "<semicolon>" source "${source}")
set(declaration "inline constexpr std::string_view ([a-z0-9_]+) =[ \t\r\n]*\"([^\"]*)\"<semicolon>")
string(REGEX MATCHALL "inline constexpr std::string_view" starts "${source}")
string(REGEX MATCHALL "${declaration}" entries "${source}")
list(LENGTH starts wanted)
list(LENGTH entries read)
if(wanted EQUAL 0 OR NOT wanted EQUAL read)
  message(FATAL_ERROR "${HEADER}: read ${read} of ${wanted} texts; each must be one plain \"…\" literal")
endif()

get_filename_component(header_name "${HEADER}" NAME)
set(out "// Generated from ${header_name} by cmake/status_texts.cmake; do not edit.\n")
string(APPEND out "// The core's fixed English texts, each with the key of its translation in i18n/locales.js.\n")
string(APPEND out "export const STATUS_TEXTS = {\n")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^${declaration}$")
    message(FATAL_ERROR "${HEADER}: cannot read ${entry}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  string(REPLACE "<semicolon>" ";" text "${CMAKE_MATCH_2}")
  # An escape would mean one thing to C++ and another here.
  if(text MATCHES "\\\\")
    message(FATAL_ERROR "${HEADER}: ${name} holds a backslash escape; write the character itself")
  endif()
  string(APPEND out "  \"${text}\": \"core.${name}\",\n")
endforeach()
string(APPEND out "};\n")

# Rewrite only on change, so an unchanged header does not re-embed the page. Tests run side by side may write it
# at once: each writes a file of its own and renames it into place, so no reader sees half a table.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
string(RANDOM LENGTH 12 suffix)
file(WRITE "${OUTPUT}.${suffix}" "${out}")
file(RENAME "${OUTPUT}.${suffix}" "${OUTPUT}")
