# Runs PROGRAM with FAULT and passes when it fails with a report that
# matches REPORT.
execute_process(COMMAND ${PROGRAM} ${FAULT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "${FAULT}: the program ended normally; the sanitizers did not stop it\n${out}${err}")
endif()
if(NOT err MATCHES "${REPORT}")
  message(FATAL_ERROR "${FAULT}: exit status ${status} without a report matching '${REPORT}'\n${out}${err}")
endif()
