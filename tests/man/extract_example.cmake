# Script mode: cmake -DPAGE=page.scd -DOUTPUT=example.c -P extract_example.cmake
# Writes the first code block after the page's EXAMPLE heading to OUTPUT, so
# that the build compiles the example the page shows.
file(READ ${PAGE} text)
string(FIND "${text}" "\n# EXAMPLE" start)
if(start LESS 0)
  message(FATAL_ERROR "${PAGE} has no EXAMPLE section")
endif()
string(SUBSTRING "${text}" ${start} -1 text)
if(NOT text MATCHES "\n```\n(.*)")
  message(FATAL_ERROR "${PAGE}: no code block in its EXAMPLE section")
endif()
set(text "${CMAKE_MATCH_1}")
string(FIND "${text}" "\n```" end)
string(SUBSTRING "${text}" 0 ${end} code)
# scdoc writes a doubled backslash of the source as one.
string(REPLACE "\\\\" "\\" code "${code}")
file(WRITE ${OUTPUT}.tmp "${code}\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
