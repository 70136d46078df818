# Run by `cmake --install`: writes the class registry of every user naming the
# component libraries where they are being installed. Set beforehand:
# KESTRUNE_REGISTRY_DIR (may be empty), KESTRUNE_LIBDIR, KESTRUNE_CLASSES
# (ProgID=library file name pairs).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(KESTRUNE_REGISTRY_DIR)
  set(dir "${KESTRUNE_REGISTRY_DIR}")
elseif(prefix STREQUAL "/usr")
  set(dir "/etc/xdg")  # found without any setting, as GNUInstallDirs puts /usr's etc there
else()
  set(dir "${prefix}/etc/xdg")
endif()
if(IS_ABSOLUTE "${KESTRUNE_LIBDIR}")
  set(libdir "${KESTRUNE_LIBDIR}")
else()
  set(libdir "${prefix}/${KESTRUNE_LIBDIR}")
endif()

# Laid out as QSettings writes the file (groups sorted, a blank line between
# them), so that `kestrune unregister --system` then `register --system` puts
# back the very bytes the package shipped.
set(text "")
set(classes ${KESTRUNE_CLASSES})
list(SORT classes)
foreach(class IN LISTS classes)
  string(REPLACE "=" ";" pair "${class}")
  list(GET pair 0 progid)
  list(GET pair 1 file)
  # As QSettings writes it: plain, or quoted when a character would be read
  # otherwise (a comma would make a list).
  set(path "${libdir}/${file}")
  if(path MATCHES "[,;=\"\\]" OR path MATCHES "^ " OR path MATCHES " $")
    string(REPLACE "\\" "\\\\" path "${path}")
    string(REPLACE "\"" "\\\"" path "${path}")
    set(path "\"${path}\"")
  endif()
  if(text)
    string(APPEND text "\n")
  endif()
  string(APPEND text "[${progid}]\nlibrary=${path}\n")
endforeach()

set(target "$ENV{DESTDIR}${dir}/kestrune/classes.ini")
message(STATUS "Installing: ${target}")
file(WRITE "${target}" "${text}")
file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
