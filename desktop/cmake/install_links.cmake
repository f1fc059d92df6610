# Runs at install time (cmake --install): points "current" at the version just installed and the program in the
# bin folder through it. Each link is made under a temporary name and renamed over the old one, so a program
# starting meanwhile finds the old version or the new one. Expects KESTRELON_TREE_ROOT, KESTRELON_VERSION,
# KESTRELON_BINDIR and KESTRELON_PROGRAM; CMAKE_INSTALL_PREFIX is the prefix of this install.

function(_kestrelon_switch_link target link)
  get_filename_component(_folder "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  if(IS_DIRECTORY "${link}" AND NOT IS_SYMLINK "${link}")
    message(FATAL_ERROR "${link} is a folder, not a link; move it away and install again")
  endif()
  set(_next "${link}.next")
  file(REMOVE "${_next}")
  file(CREATE_LINK "${target}" "${_next}" SYMBOLIC)
  file(RENAME "${_next}" "${link}")
  message(STATUS "Installing: ${link} -> ${target}")
endfunction()

if(IS_ABSOLUTE "${KESTRELON_BINDIR}")
  set(_bindir "$ENV{DESTDIR}${KESTRELON_BINDIR}")
else()
  set(_bindir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KESTRELON_BINDIR}")
endif()
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KESTRELON_TREE_ROOT}")

_kestrelon_switch_link("${KESTRELON_VERSION}" "${_root}/current")
file(RELATIVE_PATH _from_bin "${_bindir}" "${_root}/current/bin/${KESTRELON_PROGRAM}")
if(EXISTS "${_bindir}/${KESTRELON_PROGRAM}" AND NOT IS_SYMLINK "${_bindir}/${KESTRELON_PROGRAM}")
  # A program installed before versions had folders of their own.
  file(REMOVE "${_bindir}/${KESTRELON_PROGRAM}")
endif()
_kestrelon_switch_link("${_from_bin}" "${_bindir}/${KESTRELON_PROGRAM}")
