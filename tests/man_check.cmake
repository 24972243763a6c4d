# Formats a manual page as man(1) would for an 80-column terminal and fails on
# any warning from the formatter. A header that names an Orvand version names
# the project's.
# Run with -DPAGE= -DVERSION=.
set(ENV{MANWIDTH} 80)
execute_process(COMMAND man --warnings -l ${PAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "man --warnings -l ${PAGE} (${rc}):\n${err}")
endif()
if(NOT out MATCHES "NAME")
  message(FATAL_ERROR "man rendered nothing for ${PAGE}")
endif()
file(STRINGS ${PAGE} header REGEX "^\\.TH ")
if(header MATCHES "\"Orvand [0-9]" AND NOT header MATCHES "\"Orvand ${VERSION}\"")
  message(FATAL_ERROR "${PAGE}: the .TH line should name \"Orvand ${VERSION}\": ${header}")
endif()
