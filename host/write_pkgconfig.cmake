# Run by `cmake --install`: writes kestrune.pc for the prefix being installed
# to. Set beforehand: KESTRUNE_PC_TEMPLATE, KESTRUNE_VERSION, KESTRUNE_LIBDIR,
# KESTRUNE_INCLUDEDIR (relative to the prefix, or absolute).
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(name libdir includedir)
  string(TOUPPER "KESTRUNE_${name}" var)
  if(IS_ABSOLUTE "${${var}}")
    set(${name} "${${var}}")
    set(${name}_path "${${var}}")
  else()
    set(${name} "\${prefix}/${${var}}")
    set(${name}_path "${prefix}/${${var}}")
  endif()
endforeach()
set(target "$ENV{DESTDIR}${libdir_path}/pkgconfig/kestrune.pc")
message(STATUS "Installing: ${target}")
configure_file("${KESTRUNE_PC_TEMPLATE}" "${target}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
