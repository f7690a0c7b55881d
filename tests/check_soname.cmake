execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT out MATCHES "Library soname: \\[libklov32\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME of ${LIBRARY} is not libklov32.so.1:\n${out}")
endif()
