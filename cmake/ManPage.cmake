# Writes the man page from the command's own help texts, so the two never
# disagree: `redeye --help`, then `redeye COMMAND --help` for every command the
# first text lists under "Commands:". Run with cmake -P:
#   -DTOOL=<redeye> -DOUTPUT=<redeye.1> -DVERSION=<x.y.z>
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE main RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${status})")
endif()

# roff: a backslash is written \e, a minus \- (so options copy as typed); a
# line may not start with '.' or '\''.
function(roff_block text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(text "\n${text}")
  string(REPLACE "\n." "\n\\&." text "${text}")
  string(REPLACE "\n'" "\n\\&'" text "${text}")
  set(${out} ".nf${text}\n.fi\n" PARENT_SCOPE)
endfunction()

string(REGEX MATCH "^redeye: ([^\n]*)" first "${main}")
set(summary "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")

# The command names: indented words at the start of the lines after "Commands:".
set(commands "")
string(FIND "${main}" "\nCommands:\n" at)
if(at GREATER -1)
  string(SUBSTRING "${main}" ${at} -1 rest)
  string(REGEX REPLACE "^\nCommands:\n" "" rest "${rest}")
  string(REGEX REPLACE "\n\n.*" "" rest "${rest}")
  string(REPLACE "\n" ";" lines "${rest}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([a-z][a-z-]*) ")
      list(APPEND commands ${CMAKE_MATCH_1})
    endif()
  endforeach()
endif()

string(REPLACE "-" "\\-" summary "${summary}")
set(page ".TH REDEYE 1 \"\" \"redeye ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\nredeye \\- ${summary}\n.SH DESCRIPTION\n")
roff_block("${main}" block)
string(APPEND page "${block}")
foreach(command IN LISTS commands)
  execute_process(COMMAND ${TOOL} ${command} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${command} --help failed (${status})")
  endif()
  roff_block("${text}" block)
  string(TOUPPER "${command}" title)
  string(APPEND page ".SH \"REDEYE ${title}\"\n${block}")
endforeach()
file(WRITE ${OUTPUT} "${page}")
