# The end-to-end suite also reads the files orvand-scan writes with libpng,
# libtiff and libjpeg (PDFs with poppler's tools), and runs the orvand-scan
# binary of the same build. Both need the tools to be built (they are not in the 32-bit build); without them those
# tests compile to nothing or skip.
if(TARGET orvand_e2e_tests AND TARGET orvand-scan)
  find_package(PNG)
  find_package(TIFF)
  find_package(JPEG)
  if(PNG_FOUND AND TIFF_FOUND AND JPEG_FOUND)
    target_link_libraries(orvand_e2e_tests PRIVATE PNG::PNG TIFF::TIFF JPEG::JPEG)
    target_compile_definitions(orvand_e2e_tests PRIVATE ORVAND_E2E_DECODERS=1)
    # Every file orvand-scan writes also has its deflate streams inflated by zlib to their end.
    find_package(ZLIB REQUIRED)
    target_sources(orvand_e2e_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/writers/deflate_check.cpp)
    target_link_libraries(orvand_e2e_tests PRIVATE ZLIB::ZLIB)
  endif()
  target_compile_definitions(orvand_e2e_tests PRIVATE ORVAND_SCAN_BINARY="$<TARGET_FILE:orvand-scan>"
                                                       ORVAND_EXPECTED_VERSION="${PROJECT_VERSION}")
  add_dependencies(orvand_e2e_tests orvand-scan)
  if(ORVAND_TEST_EMULATOR)
    target_compile_definitions(orvand_e2e_tests PRIVATE ORVAND_TEST_EMULATOR="${ORVAND_TEST_EMULATOR}")
  endif()
endif()
