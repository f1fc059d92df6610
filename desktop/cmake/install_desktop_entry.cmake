# Runs at install time (cmake --install): writes the desktop entry with the program's installed path, then
# refreshes the caches that make the entry, its URL schemes and its icons known, where those tools exist.
# Expects KESTRELON_ENTRY_TEMPLATE, KESTRELON_ENTRY_NAME, KESTRELON_BINDIR, KESTRELON_DATADIR and
# KESTRELON_PROGRAM; CMAKE_INSTALL_PREFIX is the prefix of this install.

foreach(dir_var KESTRELON_BINDIR KESTRELON_DATADIR)
  if(IS_ABSOLUTE "${${dir_var}}")
    set(_${dir_var} "${${dir_var}}")
  else()
    set(_${dir_var} "${CMAKE_INSTALL_PREFIX}/${${dir_var}}")
  endif()
endforeach()
set(_program "${_KESTRELON_BINDIR}/${KESTRELON_PROGRAM}")

# The Exec key's first argument. Quoted only when it holds a reserved character, as launchers that split on
# spaces (xdg-open among them) read an unquoted path best.
string(ASCII 1 _first_control)
string(ASCII 31 _last_control)
string(ASCII 127 _delete)
if(_program MATCHES "[${_first_control}-${_last_control}${_delete}]")
  message(FATAL_ERROR "the install path cannot be written in a desktop entry: ${_program}")
endif()
if(_program MATCHES "[] \"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" _exec "${_program}")
  string(REPLACE "\"" "\\\"" _exec "${_exec}")
  string(REPLACE "`" "\\`" _exec "${_exec}")
  string(REPLACE "$" "\\$" _exec "${_exec}")
  # The value is a string as well: each backslash of the quoting is doubled once more.
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
else()
  set(_exec "${_program}")
endif()
string(REPLACE "%" "%%" KESTRELON_EXEC "${_exec}")

set(_applications "$ENV{DESTDIR}${_KESTRELON_DATADIR}/applications")
set(_entry "${_applications}/${KESTRELON_ENTRY_NAME}")
configure_file("${KESTRELON_ENTRY_TEMPLATE}" "${_entry}" @ONLY)
message(STATUS "Installing: ${_entry}")

# A staged install (DESTDIR) is packaged elsewhere; the caches are built where it is finally installed.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()
find_program(_update_desktop_database update-desktop-database)
if(_update_desktop_database)
  execute_process(COMMAND "${_update_desktop_database}" -q "${_applications}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(WARNING "update-desktop-database ${_applications} failed: ${_result}")
  endif()
endif()
find_program(_update_icon_cache gtk-update-icon-cache)
if(_update_icon_cache)
  execute_process(COMMAND "${_update_icon_cache}" -q -t -f "${_KESTRELON_DATADIR}/icons/hicolor" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(WARNING "gtk-update-icon-cache ${_KESTRELON_DATADIR}/icons/hicolor failed: ${_result}")
  endif()
endif()
