# For a build tree configured with -DCMAKE_PROJECT_orvand_INCLUDE=<this file>:
# includes extra.cmake once every target of the project exists.
cmake_language(EVAL CODE
  "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL include [[${CMAKE_CURRENT_LIST_DIR}/extra.cmake]])")
