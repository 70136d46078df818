cmake_minimum_required(VERSION 3.25)
# Runs lupdate on a copy of the translation file TS with the sources named in
# LIST, and fails when the copy holds a text without its translation (new or
# unfinished) or a translation of a text the sources no longer have.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${TS} NAME)
set(copy ${WORK}/${name})
file(COPY_FILE ${TS} ${copy})
execute_process(COMMAND ${LUPDATE} -silent ${OPTIONS} @${LIST} -ts ${copy}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "lupdate failed (${result}):\n${output}")
endif()

file(READ ${copy} ts)
set(problems "")
# One message at a time: a text may hold a semicolon, so no CMake list.
while(TRUE)
  string(FIND "${ts}" "</message>" end)
  if(end EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${ts}" 0 ${end} message)
  math(EXPR next "${end} + 10")
  string(SUBSTRING "${ts}" ${next} -1 ts)
  if(NOT message MATCHES "<source>(.*)</source>")
    continue()
  endif()
  set(source "${CMAKE_MATCH_1}")
  if(message MATCHES "type=\"(vanished|obsolete)\"")
    string(APPEND problems "  no longer in the sources: ${source}\n")
  elseif(message MATCHES "type=\"unfinished\"" OR message MATCHES "<translation>[ \t\r\n]*</translation>")
    string(APPEND problems "  not translated: ${source}\n")
  endif()
endwhile()
if(problems)
  message(FATAL_ERROR "${name} is not up to date with the sources:\n${problems}"
          "Run `cmake --build <build> --target update_translations`, then translate the "
          "unfinished entries of i18n/${name} (Qt Linguist or any text editor).")
endif()
file(TOUCH ${STAMP})
