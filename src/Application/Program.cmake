# The program: the application object, its entry and the executable, which
# goes into the build folder beside BinTemp.zip (the binary templates' packages).
add_library(byteloupe_program STATIC
    ${CMAKE_CURRENT_LIST_DIR}/byteloupeapplication.cpp ${CMAKE_CURRENT_LIST_DIR}/byteloupeapplication.h)
set_target_properties(byteloupe_program PROPERTIES AUTOMOC ON)
target_include_directories(byteloupe_program PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(byteloupe_program PUBLIC byteloupe_documentcontroller byteloupe_diffdocument byteloupe_scripteditor byteloupe_startwindows
    byteloupe_preferencesdialog byteloupe_application Qt5::Network Qt5::Widgets byteloupe_qt_defaults)

add_executable(byteloupe ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(byteloupe PRIVATE byteloupe_program)
set_target_properties(byteloupe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(byteloupe bintemp_archive)

# The program for tests: the same program, which also trusts the test
# server's authority and can end itself after a while (see its source).
add_executable(byteloupe_testhost ${CMAKE_SOURCE_DIR}/tests/src/Application/byteloupe_testhost.cpp)
target_link_libraries(byteloupe_testhost PRIVATE byteloupe_program)
set_target_properties(byteloupe_testhost PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(byteloupe_testhost bintemp_archive)

add_executable(program_tests ${CMAKE_SOURCE_DIR}/tests/src/Application/Program_qttest.cpp)
set_target_properties(program_tests PROPERTIES AUTOMOC ON)
target_compile_definitions(program_tests PRIVATE
    BYTELOUPE_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data" BYTELOUPE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PYTHON3_FOR_TESTS="/usr/bin/python3" BYTELOUPE_PROGRAM="$<TARGET_FILE:byteloupe>"
    BYTELOUPE_TESTHOST="$<TARGET_FILE:byteloupe_testhost>")
target_link_libraries(program_tests PRIVATE Qt5::Network Qt5::Widgets byteloupe_qt_test_main)
add_dependencies(program_tests byteloupe byteloupe_testhost)
byteloupe_qt_test(program_tests)

# The application object inside a test program of its own (it is the QApplication).
add_executable(application_tests ${CMAKE_SOURCE_DIR}/tests/src/Application/ByteloupeApplication_qttest.cpp)
set_target_properties(application_tests PROPERTIES AUTOMOC ON)
target_include_directories(application_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/src)
target_compile_definitions(application_tests PRIVATE
    BYTELOUPE_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PYTHON3_FOR_TESTS="/usr/bin/python3"
    BYTELOUPE_PROGRAM="$<TARGET_FILE:byteloupe>")
target_link_libraries(application_tests PRIVATE byteloupe_program GTest::gtest)
add_dependencies(application_tests bintemp_archive byteloupe)
byteloupe_qt_test(application_tests)

if(BYTELOUPE_BENCH_ENABLED)
    add_executable(bench_program_startup ${CMAKE_SOURCE_DIR}/bench/src/program_startup_bench.cpp)
    target_compile_definitions(bench_program_startup PRIVATE BYTELOUPE_TESTHOST="$<TARGET_FILE:byteloupe_testhost>")
    target_link_libraries(bench_program_startup PRIVATE Qt5::Core)
    add_dependencies(bench_program_startup byteloupe_testhost)
endif()
