# The recent files and the grammar suggestion of the application shell.
add_library(byteloupe_recentfiles STATIC
    ${CMAKE_CURRENT_LIST_DIR}/RecentFiles.cpp ${CMAKE_CURRENT_LIST_DIR}/RecentFiles.h
    ${CMAKE_CURRENT_LIST_DIR}/GrammarSuggester.cpp ${CMAKE_CURRENT_LIST_DIR}/GrammarSuggester.h)
set_target_properties(byteloupe_recentfiles PROPERTIES AUTOMOC ON)
target_include_directories(byteloupe_recentfiles PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(byteloupe_recentfiles PUBLIC ostravel Qt5::Widgets byteloupe_helpers byteloupe_preferences
    byteloupe_qt_defaults)

add_executable(recentfiles_tests
    ${CMAKE_SOURCE_DIR}/tests/src/Application/RecentFiles_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/src/Application/GrammarSuggester_test.cpp)
set_target_properties(recentfiles_tests PROPERTIES AUTOMOC ON)
target_link_libraries(recentfiles_tests PRIVATE byteloupe_recentfiles byteloupe_qt_test_main)
byteloupe_qt_test(recentfiles_tests)
