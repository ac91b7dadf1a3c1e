# The document controller: opens, lists and routes every document window.
add_library(byteloupe_documentcontroller STATIC
    ${CMAKE_CURRENT_LIST_DIR}/documentcontroller.cpp ${CMAKE_CURRENT_LIST_DIR}/documentcontroller.h)
set_target_properties(byteloupe_documentcontroller PROPERTIES AUTOMOC ON)
target_include_directories(byteloupe_documentcontroller PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(byteloupe_documentcontroller PUBLIC byteloupe_application byteloupe_recentfiles
    byteloupe_referencedocument byteloupe_grammardocument byteloupe_document Qt5::Network Qt5::Widgets
    byteloupe_qt_defaults)

add_executable(documentcontroller_tests ${CMAKE_SOURCE_DIR}/tests/src/Application/DocumentController_qttest.cpp)
set_target_properties(documentcontroller_tests PROPERTIES AUTOMOC ON)
target_include_directories(documentcontroller_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/src/ByteloupeDocument)
target_compile_definitions(documentcontroller_tests PRIVATE
    BYTELOUPE_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data" BYTELOUPE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    PYTHON3_FOR_TESTS="/usr/bin/python3")
target_link_libraries(documentcontroller_tests PRIVATE byteloupe_documentcontroller byteloupe_qt_test_main)
byteloupe_qt_test(documentcontroller_tests)
