# Checks that the driver library defines exactly the seventeen exports in its
# dynamic symbol table. Run with -DNM=<nm> -DLIBRARY=<liborvand.so>.
set(expected
    vAPSFilmEject vAPSFilmFocus vAPSFilmScroll vAPSHolderStatus vAPSScannerStartScan vDefaultAttribute
    vGetLampStatus vGetSampleLines vInitializeScanner vPaperReady vScannerAbortScan vScannerCapability
    vScannerGetImage vScannerMutiLens vScannerStartScan vSetLampStatus vSetSampleLines)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    list(APPEND found "${CMAKE_MATCH_2}")
    if(NOT CMAKE_MATCH_1 STREQUAL "T")
      message(SEND_ERROR "${CMAKE_MATCH_2} is not a function in the text section (${CMAKE_MATCH_1})")
    endif()
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "dynamic symbols differ\n  expected: ${expected}\n  found:    ${found}")
endif()
message(STATUS "exactly the seventeen exports: ${found}")

# What it needs of the transport: its two calls, resolved at load time, and the
# largest-transfer extension as a weak reference, so that a transport without
# it still loads the driver.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(transport)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *([A-Za-z]) ((ExecuteCommand|OpenDevice|Pathmux)[^ @]*)")
    list(APPEND transport "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT transport)
set(expected_transport "U ExecuteCommand" "U OpenDevice" "w PathmuxLargestTransfer")
if(NOT transport STREQUAL expected_transport)
  message(FATAL_ERROR "transport references differ\n  expected: ${expected_transport}\n  found:    ${transport}")
endif()
message(STATUS "transport references: ${transport}")
